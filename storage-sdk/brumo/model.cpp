/*
 * Turns the service's answers into records. Headers pass through cleanHeaders first, and the later
 * lookups rely on the short lower-case names it produces, such as "request-id", "error-code" and
 * "meta-". Bodies are parsed into a tree and walked child by child, with unknown elements skipped.
 * A listing stops at the first value that does not decode and returns the error, whereas building
 * an error record never fails: a body it cannot read leaves the body's fields empty.
 */
#include "storage-sdk/brumo/model.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/text.h"
#include "common/time_text.h"

namespace quelt::storage_sdk::brumo {
namespace {

// The result points into the map, so it is valid only while that entry lives; null means the
// header is absent.
const std::string* firstValue(const ResponseHeaderMap& headers, const std::string& name) {
  const auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// The character data directly inside an element, as one text.
std::string elementText(const pugi::xml_node& node) {
  std::string text;
  // Separate pieces are joined, so "a<![CDATA[b]]>" gives "ab"; text inside nested elements is
  // left out.
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

std::string syntaxError(const pugi::xml_parse_result& result) {
  return fmt::format("XML syntax error at offset {}: {}", result.offset, result.description());
}

// The returned node is a handle into `document`, which the caller must keep alive while it uses
// the node. The body itself is copied by load_buffer and need not outlive the call.
Result<pugi::xml_node> parseRoot(pugi::xml_document& document, std::string_view body,
                                 std::string_view rootName) {
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  if (!parsed) return Fail(syntaxError(parsed));
  const pugi::xml_node root = document.document_element();
  if (!root) return Fail("EOF");
  if (rootName != root.name()) {
    return Fail(fmt::format("expected element type <{}> but have <{}>", rootName, root.name()));
  }
  return root;
}

// Numbers and booleans read as an XML decoder does: empty text is zero, other text is trimmed.
Result<int64_t> parseInt(std::string_view element, const std::string& text, int bits) {
  const std::string_view trimmed = TrimSpace(text);
  // The test is on the untrimmed text: blanks alone are not zero but go on to from_chars, which
  // finds no digits, and fail as "not an integer".
  if (text.empty()) return 0;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // For 32 bits the limit is 2147483647, and -limit - 1 gives the lowest value, -2147483648. The
  // 64-bit case is separate because shifting by 63 and subtracting 1 would overflow int64_t.
  const int64_t limit = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
  if (ec == std::errc::result_out_of_range ||
      (ec == std::errc() && (value > limit || value < -limit - 1))) {
    return Fail(fmt::format("element {}: value out of range", element));
  }
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with `end` at the
  // "x"; comparing `end` rejects it.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) {
    return Fail(fmt::format("element {}: not an integer", element));
  }
  return value;
}

// Only these spellings count, so a mixed one such as "tRUE" is an error rather than false.
Result<bool> parseBool(std::string_view element, const std::string& text) {
  if (text.empty()) return false;
  const std::string_view t = TrimSpace(text);
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return Fail(fmt::format("element {}: not a boolean", element));
}

// Fills `content` as it goes, so on failure the elements before the bad one are already set.
// Absent elements keep the record's defaults, and when an element occurs twice the later one wins.
Result<void> decodeContent(const pugi::xml_node& node, Content* content) {
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "Owner") {
      for (const pugi::xml_node& part : child.children()) {
        if (std::string_view(part.name()) == "ID") content->Owner.ID = elementText(part);
        if (std::string_view(part.name()) == "DisplayName") {
          content->Owner.DisplayName = elementText(part);
        }
      }
    } else if (name == "ETag") {
      content->ETag = elementText(child);
    } else if (name == "Key") {
      content->Key = elementText(child);
    } else if (name == "LastModified") {
      const std::string text = elementText(child);
      const auto when = ParseRfc3339(text);
      if (!when) return Fail("element LastModified: not an RFC 3339 time");
      content->LastModified = *when;
    } else if (name == "Size") {
      auto size = parseInt("Size", elementText(child), 64);
      if (!size) return Fail(size.error());
      content->Size = *size;
    } else if (name == "StorageClass") {
      content->StorageClass = elementText(child);
    }
  }
  return Ok();
}

}  // namespace

std::string BrumoError::Error() const {
  return fmt::format("brumo: service returned error: Status={}, Code={}, Message={}, RequestId={}",
                     Status, Code, Message, BaseModel.RequestId);
}

// Strips at most one prefix: "X-Amz-Meta-Color" becomes "meta-color". Names that become equal
// share one entry, so "x-amz-request-id" and "x-brumo-request-id" both add to "request-id" in the
// order received. Empty values are dropped first, so no entry has an empty list.
ResponseHeaderMap cleanHeaders(const RawHeaders& headers) {
  ResponseHeaderMap out;
  for (const auto& [rawName, value] : headers) {
    if (value.empty()) continue;
    std::string name = ToLower(rawName);
    if (name.starts_with("x-amz-")) {
      name.erase(0, 6);
    } else if (name.starts_with("x-brumo-")) {
      name.erase(0, 8);
    }
    out[name].push_back(value);
  }
  return out;
}

BaseModel baseModelFrom(int statusCode, const RawHeaders& headers) {
  BaseModel model;
  model.StatusCode = statusCode;
  model.ResponseHeaders = cleanHeaders(headers);
  // One lookup serves either prefix, since both were removed above; with several values the first
  // received is used.
  if (const std::string* id = firstValue(model.ResponseHeaders, "request-id")) {
    model.RequestId = *id;
  }
  return model;
}

// Merges two sources that may disagree. For the code and message a header beats the body, but the
// body's request id is used only when the headers gave none.
BrumoError brumoErrorFrom(int statusCode, std::string status, const RawHeaders& headers,
                          std::string_view body) {
  BrumoError error;
  error.BaseModel = baseModelFrom(statusCode, headers);
  error.Status = std::move(status);
  std::string bodyRequestId;

  std::string contentType;
  // Raw names keep their own letter case, hence EqualFold; the first matching header decides.
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "content-type")) {
      contentType = value;
      break;
    }
  }
  if (!body.empty() && contentType == "application/json") {
    // With exceptions turned off by the last argument, malformed JSON gives a discarded value.
    // That is not an object, so the fields stay empty and the headers can still fill some of them.
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
      // A member matches its field exactly or, failing that, without regard to letter case.
      const auto member = [&](std::string_view name, std::string* field) {
        auto it = doc.find(name);
        if (it == doc.end()) {
          for (auto candidate = doc.begin(); candidate != doc.end(); ++candidate) {
            if (EqualFold(candidate.key(), name)) {
              it = candidate;
              break;
            }
          }
        }
        // A member that is null, a number or another non-string leaves the field as it was;
        // get<std::string> would throw on it.
        if (it != doc.end() && it->is_string()) *field = it->get<std::string>();
      };
      member("code", &error.Code);
      member("message", &error.Message);
      member("request_id", &bodyRequestId);
      member("Resource", &error.Resource);
      member("HostId", &error.HostId);
    }
  } else if (!body.empty()) {
    pugi::xml_document document;
    // Broken XML or a root other than "Error" is passed over, so the record still carries the
    // status and header values.
    if (auto root = parseRoot(document, body, "Error")) {
      for (const pugi::xml_node& child : root->children()) {
        const std::string_view name = child.name();
        if (name == "Code") error.Code = elementText(child);
        if (name == "Message") error.Message = elementText(child);
        if (name == "Resource") error.Resource = elementText(child);
        if (name == "HostId") error.HostId = elementText(child);
        if (name == "RequestId") bodyRequestId = elementText(child);
      }
    }
  }
  if (error.BaseModel.RequestId.empty()) error.BaseModel.RequestId = bodyRequestId;
  // Runs after the body is decoded so that the header wins: a body code "A" with
  // "x-amz-error-code: B" ends as "B".
  if (const std::string* message = firstValue(error.BaseModel.ResponseHeaders, "error-message")) {
    error.Message = *message;
  }
  if (const std::string* code = firstValue(error.BaseModel.ResponseHeaders, "error-code")) {
    error.Code = *code;
  }
  return error;
}

// Appends to Contents and CommonPrefixes without clearing them, so pass a fresh record for each
// page. On failure the fields decoded so far remain set, and the output should not be used as a
// whole page.
Result<void> decodeListObjects(std::string_view body, ListObjectsOutput* output) {
  pugi::xml_document document;
  auto root = parseRoot(document, body, "ListBucketResult");
  if (!root) return Fail(root.error());
  for (const pugi::xml_node& child : root->children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view name = child.name();
    if (name == "Name") {
      output->Name = elementText(child);
    } else if (name == "Prefix") {
      output->Prefix = elementText(child);
    } else if (name == "Marker") {
      output->Marker = elementText(child);
    } else if (name == "NextMarker") {
      output->NextMarker = elementText(child);
    } else if (name == "MaxKeys") {
      // The 32-bit range check makes the cast to int below lossless: 2147483648 fails here instead
      // of wrapping.
      auto maxKeys = parseInt("MaxKeys", elementText(child), 32);
      if (!maxKeys) return Fail(maxKeys.error());
      output->MaxKeys = static_cast<int>(*maxKeys);
    } else if (name == "Delimiter") {
      output->Delimiter = elementText(child);
    } else if (name == "IsTruncated") {
      auto truncated = parseBool("IsTruncated", elementText(child));
      if (!truncated) return Fail(truncated.error());
      output->IsTruncated = *truncated;
    } else if (name == "Contents") {
      // The entry is decoded into a local and moved in only on success, so a half-filled one never
      // reaches the list.
      Content content;
      if (auto decoded = decodeContent(child, &content); !decoded) return decoded;
      output->Contents.push_back(std::move(content));
    } else if (name == "CommonPrefixes") {
      // One CommonPrefixes element may hold several Prefix children, and each becomes its own
      // entry.
      for (const pugi::xml_node& prefix : child.children("Prefix")) {
        output->CommonPrefixes.push_back(elementText(prefix));
      }
    } else if (name == "EncodingType") {
      output->EncodingType = elementText(child);
    }
  }
  return Ok();
}

// Expects the map made by cleanHeaders, as it looks names up in lower case without a prefix. A
// field whose header is absent keeps the value it had.
void fillObjectMetadata(const ResponseHeaderMap& headers, GetObjectOutput* output) {
  const auto text = [&](const char* name, std::string* field) {
    if (const std::string* value = firstValue(headers, name)) *field = *value;
  };
  if (const std::string* length = firstValue(headers, "content-length")) {
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // The whole text must be a number that fits; "12x" or an overflowing length leaves
    // ContentLength untouched, which is -1 in a new record.
    if (ec == std::errc() && end == length->data() + length->size()) output->ContentLength = value;
  }
  text("content-type", &output->ContentType);
  text("content-encoding", &output->ContentEncoding);
  text("content-language", &output->ContentLanguage);
  text("content-disposition", &output->ContentDisposition);
  text("cache-control", &output->CacheControl);
  text("etag", &output->ETag);
  text("last-modified", &output->LastModified);
  text("expires", &output->Expires);
  text("storage-class", &output->StorageClass);
  text("version-id", &output->VersionId);
  text("expiration", &output->Expiration);
  for (const auto& [name, values] : headers) {
    // "x-amz-meta-color: red" arrives as "meta-color" and is stored as Metadata["color"] = "red",
    // the 5 being the length of "meta-". Only the first value of a repeated header is kept.
    if (name.starts_with("meta-") && !values.empty()) output->Metadata[name.substr(5)] = values[0];
  }
}

}  // namespace quelt::storage_sdk::brumo
