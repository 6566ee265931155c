// Test support: a literal reader that follows the delimited-text rules one code point at a time
// through a 4096-byte look-ahead buffer, as the rules are written, with nothing optimised. The
// fast Reader must agree with it on every input (records, conditions and diagnostic lines); the
// tests, the fuzz target and the benchmark use it as their yardstick.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/brumo/csv_parse_param.h"
#include "client/brumo/csv_parse_reader.h"
#include "common/result.h"

namespace quelt::client::brumo {

class ReferenceReader {
 public:
  ReferenceReader(ByteSource& source, Dialect dialect, DiagnosticSink sink);

  std::pair<std::vector<std::string>, std::optional<Error>> Read();
  Result<std::vector<std::vector<std::string>>> ReadAll();

 private:
  struct Rune {
    int32_t code_point = 0;
    int size = 0;
  };

  std::pair<std::string, std::optional<Error>> readField();
  std::pair<std::string, std::optional<Error>> readQuotedField();
  std::pair<std::string, std::optional<Error>> readUnquotedField();
  bool nextIsLineTerminator();
  std::pair<bool, std::optional<Error>> nextIsDelimiter();
  void skipDelimiter();
  void skipLineTerminator();
  std::pair<bool, std::optional<Error>> nextIsBytes(std::string_view bytes);

  // The buffered reader over the source: peek without consuming, read and unread one code point,
  // skip bytes. The source's first failure, or its end, is kept and answered from then on.
  class BufferedReader {
   public:
    explicit BufferedReader(ByteSource& source) : source_(source) {}
    // Fills the buffer until `n` bytes are unread or the source has ended; the condition when
    // fewer than `n` are left.
    std::optional<Error> peek(size_t n);
    // The unread bytes in the buffer, valid until the next call.
    std::string_view buffered() const { return std::string_view(buffer_).substr(read_); }
    std::pair<Rune, std::optional<Error>> readRune();
    // Steps back over the code point just read; false when none was read since the last peek,
    // discard or unread.
    bool unreadRune();
    void discard(size_t n);

   private:
    ByteSource& source_;
    std::string buffer_;  // unread bytes start at read_
    size_t read_ = 0;
    int last_rune_size_ = -1;
    std::optional<Error> condition_;
  };

  // The reader's fields by the rules' names, and where its diagnostic lines go.
  Dialect opts;
  BufferedReader r;
  DiagnosticSink diagnostics;
  std::string optimizedDelimiter;
  std::string optimizedLineTerminator;
  std::string tmpBuf;
};

// A source that hands out `data` in pieces whose sizes cycle through `chunks` (1 byte each when
// empty), and fails with `failure` once `fail_at` bytes have been handed out (never when
// fail_at is npos). Exercises every refill boundary of a reader.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::string data, std::vector<size_t> chunks, size_t fail_at = std::string::npos,
                std::string failure = "connection reset")
      : data_(std::move(data)),
        chunks_(std::move(chunks)),
        fail_at_(fail_at),
        failure_(std::move(failure)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string data_;
  std::vector<size_t> chunks_;
  size_t fail_at_;
  std::string failure_;
  size_t pos_ = 0;
  size_t calls_ = 0;
};

}  // namespace quelt::client::brumo
