// Splits delimited result text into records of text fields, one record per Read.
//
// The format is this service's own, not general CSV: a field that starts with the quote
// character is quoted and may hold delimiters and line terminators; inside it, the escape
// character followed by the quote stands for the quote, and followed by anything else keeps the
// escape character and drops what follows (so two escapes stand for one). A doubled quote is no
// escape: the first one closes the field. Text after a closing quote ends the record without an
// error, and the next Read starts there. In unquoted fields quote and escape characters are plain
// text. Bytes that are not valid UTF-8 come back as U+FFFD, one per byte, so every field is valid
// UTF-8.
//
// Two diagnostic lines go to the diagnostic sink (standard error by default): "UnreadRune
// error:" + the condition's text when an unquoted field runs into the end of the input or a
// failure of the source, and "nextIsLineTerminator return error: " + the condition's text when
// fewer bytes remain than the line terminator has, where a terminator may follow a field.
//
// Two faults of the text itself end reading where the literal rules would go on; both conditions
// carry a MalformedText record:
// - a quoted field still open at the end of the input comes back with "unterminated quoted
//   field" instead of the end of the input, since the quote that would close it is lost;
// - a record that would hold more than kMaxRecordBytes fails with "result record larger than
//   64 MiB", and so does every later Read: the buffer never grows past that size.
//
// A Reader reads from a ByteSource that must outlive it and that it never closes. It is used by
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/brumo/csv_parse_param.h"
#include "common/result.h"

namespace quelt::client::brumo {

// A byte stream. Read fills up to `size` bytes and answers how many; 0 means the end of the
// input. After the end or a failure, every further Read answers the same.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// The bytes of a string that outlives the source.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string_view data_;
};

// The end of the input, as Read reports it: an Error whose text is "EOF".
struct EndOfInput {};
Error EOFError();
bool IsEOF(const Error& error);

// The record of the conditions that the text itself is at fault for.
struct MalformedText {};
Error UnterminatedQuotedFieldError();
Error RecordTooLargeError();
bool IsMalformedText(const Error& error);

// The most a record may hold: its bytes in the input, the text rewritten for escapes and invalid
// bytes, and kFieldBytes of bookkeeping for each field (so that a record of empty fields is
// bounded too).
inline constexpr size_t kMaxRecordBytes = size_t{64} << 20;
inline constexpr size_t kFieldBytes = 40;

// Receives each diagnostic line, without its newline.
using DiagnosticSink = std::function<void(std::string_view line)>;

class Reader {
 public:
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;

  // Reads the next record into *record, replacing its contents. Returns no error when the record
  // is complete and its terminator consumed. Otherwise returns the condition (EOFError() at the
  // end of the input, the source's failure, or one of the two faults of the text above) with the
  // fields read so far: at least one, possibly empty. After the end, every further Read answers
  // one empty field and EOF.
  //
  // The fields are views into buffers of this Reader: they stay valid until the next call to
  // Read or ReadAll, or until the Reader is destroyed or moved, whichever comes first.
  std::optional<Error> Read(std::vector<std::string_view>* record);

  // Whether the last Read took any bytes of the input. One that answers the end of the input
  // without taking any (after a final terminator, or on empty input) brought no record; one that
  // took some brought the last record of an input that lacks its final terminator.
  bool ReadTookInput() const { return tookInput_; }

  // Every record up to the end of the input, copied. The partial record that comes with the end
  // is dropped; any other condition fails the whole call.
  Result<std::vector<std::vector<std::string>>> ReadAll();

 private:
  friend Reader NewDialectReader(ByteSource& source, Dialect dialect, DiagnosticSink diagnostics);

  // Where a field's bytes lie: in the read buffer (offset from the record's start) or in tmpBuf.
  struct Span {
    size_t offset = 0;
    size_t size = 0;
    bool in_tmp = false;
  };
  struct Rune {
    int32_t code_point;
    uint32_t size;
  };

  Reader(ByteSource& source, Dialect dialect, DiagnosticSink diagnostics);

  std::optional<Error> readField(Span* field);
  std::optional<Error> readQuotedField(Span* field);
  std::optional<Error> readUnquotedField(Span* field);
  bool nextIsLineTerminator();
  std::optional<Error> nextIsDelimiter(bool* next);
  void skipDelimiter() { pos_ += optimizedDelimiter.size(); }
  void skipLineTerminator() { pos_ += optimizedLineTerminator.size(); }
  std::optional<Error> nextIsBytes(std::string_view bytes, bool* next);

  // Makes `need` bytes available from pos_, reading the source as often as it takes; false when
  // the source ends or fails first (the condition is then in cond_).
  bool fill(size_t need);
  // Decodes the code point at pos_ without consuming it; false when no byte is left.
  bool peekRune(Rune* rune);
  // Whether the gathered field text (tmpBuf from tmp_start, then the buffer from run_start up
  // to pos_) ends with the escape character.
  bool endsWithEscape(size_t tmp_start, size_t run_start) const;
  // What the current record holds so far, as kMaxRecordBytes counts it.
  size_t recordBytes() const;
  // Appends buffer bytes [run_start, pos_) to tmpBuf.
  void flushRun(size_t run_start);
  void diagnose(std::string_view prefix, const Error& condition) const;

  Dialect opts;
  ByteSource* r;
  DiagnosticSink diagnostics_;
  std::string optimizedDelimiter;
  std::string optimizedLineTerminator;
  std::string escapeBytes_;
  std::string quoteBytes_;
  bool escapeIsScalar_ = false;
  // Bytes that end a fast scan besides those of 128 and above: in unquoted fields the first
  // bytes of delimiter and terminator, in quoted fields the quote and escape bytes (each only
  // when ASCII; 0x80 stands for none).
  unsigned char unquotedStops_[2];
  // Bytes after which every look-ahead has what it needs: delimiter, terminator, one code point.
  size_t lookAhead_;
  unsigned char quotedStops_[2];
  // The largest read buffer: a whole record, the look-ahead after it and one initial buffer.
  size_t maxBuffer_;

  // The read buffer: bytes [pos_, end_) are unread; the current record starts at recordStart_
  // and stays in the buffer until the next Read.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t recordStart_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::optional<Error> cond_;
  bool tookInput_ = false;

  // Field text that differs from its input bytes (escapes, invalid UTF-8) for the current record.
  std::string tmpBuf;
  std::vector<Span> spans_;
};

// A Reader over `source` with the dialect's defaults applied. `diagnostics` receives the
// diagnostic lines; empty means standard error.
Reader NewDialectReader(ByteSource& source, Dialect dialect, DiagnosticSink diagnostics = {});

}  // namespace quelt::client::brumo
