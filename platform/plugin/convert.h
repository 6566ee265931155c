// Conversions between the wire messages of the host protocol and the plain records of
// backend.h. Kept apart from the server so they can be tested without a network.
#pragma once

#include "platform/plugin/backend.h"
#include "proto/backend.pb.h"

namespace quelt::platform::plugin {

PluginContext FromProto(const pluginv2::PluginContext& in);
QueryDataRequest FromProto(const pluginv2::QueryDataRequest& in);
CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& in);
CallResourceRequest FromProto(const pluginv2::CallResourceRequest& in);

// Encodes every frame as an Arrow file. A frame that cannot be encoded turns the response into
// a plug-in error with that text and no frames. An unset status becomes 200, or 500 with an
// error.
void ToProto(const DataResponse& in, pluginv2::DataResponse* out);
// The same, consuming the response: each frame's memory goes as it is encoded.
void ToProto(DataResponse&& in, pluginv2::DataResponse* out);
void ToProto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out);
void ToProto(const CallResourceResponse& in, pluginv2::CallResourceResponse* out);

}  // namespace quelt::platform::plugin
