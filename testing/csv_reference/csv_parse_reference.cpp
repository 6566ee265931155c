/*
 * Splits delimited text into records, one code point at a time. ReadAll calls Read until a
 * condition comes back, and Read calls readField and then looks for a line terminator before a
 * delimiter. The nextIs methods only look ahead; the skip methods consume, so a field reader
 * leaves whatever ended its field for Read to handle. BufferedReader refills from the source and
 * keeps its first failure or end. Both field readers gather text in tmpBuf, and it must be empty
 * again whenever they return, or text would leak into the next field.
 */
#include "testing/csv_reference/csv_parse_reference.h"

#include <algorithm>
#include <cstring>

namespace quelt::client::brumo {

namespace {

constexpr size_t kBufferSize = 4096;
constexpr int32_t kRuneError = 0xFFFD;

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// One code point from the front of `bytes` by the UTF-8 rules: U+FFFD and size 1 when the bytes
// do not begin a complete, valid sequence.
std::pair<int32_t, int> DecodeFirst(std::string_view bytes) {
  // `bytes` must not be empty, as the lead byte is read without a size check.
  const auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. For C3 A9 the
  // result is (0x03 << 6) | 0x29 = U+00E9, size 2.
  if (InRange(b0, 0xC2, 0xDF)) {
    if (bytes.size() >= 2 && InRange(at(1), 0x80, 0xBF)) {
      return {((b0 & 0x1F) << 6) | (at(1) & 0x3F), 2};
    }
    return {kRuneError, 1};
  }
  if (InRange(b0, 0xE0, 0xEF)) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // be a surrogate.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (bytes.size() >= 3 && InRange(at(1), lo, hi) && InRange(at(2), 0x80, 0xBF)) {
      return {((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F), 3};
    }
    return {kRuneError, 1};
  }
  if (InRange(b0, 0xF0, 0xF4)) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (bytes.size() >= 4 && InRange(at(1), lo, hi) && InRange(at(2), 0x80, 0xBF) &&
        InRange(at(3), 0x80, 0xBF)) {
      return {((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F),
              4};
    }
    return {kRuneError, 1};
  }
  return {kRuneError, 1};
}

// The last code point of valid UTF-8 text.
std::pair<int32_t, int> DecodeLast(std::string_view text) {
  // `text` must not be empty, or the subtraction wraps. The loop steps back over at most three
  // continuation bytes: for 61 C3 A9 it goes from index 2 to 1, decodes two bytes, and 1 + 2
  // matches the length of 3.
  size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto [cp, size] = DecodeFirst(text.substr(start));
  if (start + size != text.size()) return {kRuneError, 1};
  return {cp, size};
}

}  // namespace

Result<size_t> ChunkedSource::Read(char* buffer, size_t size) {
  // Tested before the end of the data, so with fail_at_ equal to the data size the source fails
  // after the last byte instead of ending.
  if (pos_ >= fail_at_) return Fail(failure_);
  size_t n = chunks_.empty() ? 1 : chunks_[calls_++ % chunks_.size()];
  // The lower bound of 1 keeps a chunk size of 0 from looking like the end of the input. With 10
  // bytes, chunks {3, 4} and fail_at_ 5, the calls give 3 bytes, then 2, then the failure. At the
  // end of the data n is still 1, so the next check has to come before the copy.
  n = std::max<size_t>(1, std::min({n, size, data_.size() - pos_, fail_at_ - pos_}));
  if (pos_ >= data_.size()) return size_t{0};
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

ReferenceReader::ReferenceReader(ByteSource& source, Dialect dialect, DiagnosticSink sink)
    : opts(std::move(dialect)), r(source), diagnostics(std::move(sink)) {
  // Defaults go in first because the encoded delimiter and the terminator are copied from opts
  // here and not refreshed later.
  opts.setDefaults();
  optimizedDelimiter = EncodeRune(opts.Delimiter);
  optimizedLineTerminator = opts.LineTerminator;
}

// --- the buffered reader ---

std::optional<Error> ReferenceReader::BufferedReader::peek(size_t n) {
  while (buffer_.size() - read_ < n && !condition_) {
    // Consumed bytes are dropped only once 4096 of them have piled up, which keeps the buffer from
    // growing with the input.
    if (read_ >= kBufferSize) {
      buffer_.erase(0, read_);
      read_ = 0;
    }
    char chunk[kBufferSize];
    auto got = source_.Read(chunk, kBufferSize);
    if (!got) {
      condition_ = got.error();
    } else if (*got == 0) {
      condition_ = EOFError();
    } else {
      buffer_.append(chunk, *got);
    }
  }
  // A refill may have moved read_ back to 0, so stepping back by the old size could wrap; any
  // look-ahead therefore ends the chance to unread.
  last_rune_size_ = -1;
  // A stored condition stays hidden while enough bytes are left, so buffered text is still served
  // after the source has ended.
  if (buffer_.size() - read_ < n) return condition_;
  return std::nullopt;
}

std::pair<ReferenceReader::Rune, std::optional<Error>> ReferenceReader::BufferedReader::readRune() {
  // Four bytes is the longest UTF-8 sequence. The result is ignored because a shorter tail can
  // still hold a code point.
  peek(4);
  if (buffer_.size() == read_) return {Rune{}, condition_};
  auto [cp, size] = DecodeFirst(std::string_view(buffer_).substr(read_));
  read_ += size;
  last_rune_size_ = size;
  return {Rune{cp, size}, std::nullopt};
}

bool ReferenceReader::BufferedReader::unreadRune() {
  if (last_rune_size_ < 0) return false;
  read_ -= last_rune_size_;
  last_rune_size_ = -1;
  return true;
}

void ReferenceReader::BufferedReader::discard(size_t n) {
  peek(n);
  read_ += std::min(n, buffer_.size() - read_);
}

// --- the rules ---

std::pair<bool, std::optional<Error>> ReferenceReader::nextIsBytes(std::string_view bytes) {
  // Too few bytes left gives the condition, not a comparison: with a two-byte terminator, one
  // leftover byte already answers with the end of the input.
  if (auto condition = r.peek(bytes.size())) return {false, condition};
  return {r.buffered().substr(0, bytes.size()) == bytes, std::nullopt};
}

bool ReferenceReader::nextIsLineTerminator() {
  auto [next, condition] = nextIsBytes(optimizedLineTerminator);
  // The condition goes no further than this line; callers just see false and meet it again at
  // their next read.
  if (condition) diagnostics("nextIsLineTerminator return error: " + condition->message());
  return next;
}

std::pair<bool, std::optional<Error>> ReferenceReader::nextIsDelimiter() {
  return nextIsBytes(optimizedDelimiter);
}

void ReferenceReader::skipDelimiter() { r.discard(optimizedDelimiter.size()); }

void ReferenceReader::skipLineTerminator() { r.discard(optimizedLineTerminator.size()); }

std::pair<std::vector<std::string>, std::optional<Error>> ReferenceReader::Read() {
  std::vector<std::string> record;
  record.reserve(2);
  while (true) {
    auto [field, condition] = readField();
    // The field is kept even when a condition comes with it, so empty input gives a record of one
    // empty field together with the end condition.
    record.push_back(std::move(field));
    if (condition) return {std::move(record), condition};
    if (nextIsLineTerminator()) {
      skipLineTerminator();
      return {std::move(record), std::nullopt};
    }
    auto [delimiter, look_ahead] = nextIsDelimiter();
    // With neither terminator nor delimiter next, the record ends here, possibly without a
    // condition. Text right after a closing quote thus becomes the start of the next record.
    if (!delimiter) return {std::move(record), look_ahead};
    skipDelimiter();
  }
}

Result<std::vector<std::vector<std::string>>> ReferenceReader::ReadAll() {
  std::vector<std::vector<std::string>> records;
  records.reserve(1);
  while (true) {
    auto [record, condition] = Read();
    // A record that arrives with a condition is not added: with comma and newline as separators,
    // "a,b\nc" gives only the record a, b. A condition other than the end discards the records
    // gathered so far.
    if (condition) {
      if (IsEOF(*condition)) return records;
      return std::unexpected(*condition);
    }
    records.push_back(std::move(record));
  }
}

std::pair<std::string, std::optional<Error>> ReferenceReader::readField() {
  auto [terminator, condition] = nextIsBytes(optimizedLineTerminator);
  if (condition) return {"", condition};
  // The terminator is left in place for Read, which is how a delimiter just before a line end
  // yields a last, empty field.
  if (terminator) return {"", std::nullopt};
  auto [rune, failure] = r.readRune();
  if (failure) return {"", failure};
  // Put back so that the chosen reader starts at the field's first code point. A quote counts as
  // opening only here; later in an unquoted field it is ordinary text.
  r.unreadRune();
  if (rune.code_point == opts.QuoteChar) return readQuotedField();
  return readUnquotedField();
}

std::pair<std::string, std::optional<Error>> ReferenceReader::readUnquotedField() {
  while (true) {
    auto [rune, failure] = r.readRune();
    if (failure) {
      // readRune's own look-ahead has already cleared the unread size, so after a failure
      // unreadRune returns false and this line is reported.
      if (!r.unreadRune()) diagnostics("UnreadRune error:" + failure->message());
      std::string field = std::move(tmpBuf);
      tmpBuf.clear();
      return {std::move(field), failure};
    }
    // An invalid byte (U+FFFD of size 1) is never the delimiter.
    if (rune.code_point == opts.Delimiter &&
        static_cast<size_t>(rune.size) == optimizedDelimiter.size()) {
      r.unreadRune();
      std::string field = std::move(tmpBuf);
      tmpBuf.clear();
      return {std::move(field), std::nullopt};
    }
    tmpBuf += EncodeRune(rune.code_point);
    // Checked after each stored code point; a terminator at the very start of the field was
    // already caught by readField.
    if (nextIsLineTerminator()) {
      std::string field = std::move(tmpBuf);
      tmpBuf.clear();
      return {std::move(field), std::nullopt};
    }
  }
}

std::pair<std::string, std::optional<Error>> ReferenceReader::readQuotedField() {
  r.readRune();  // the opening quote
  // The code point stored last, or empty after an escape has been dealt with.
  std::optional<int32_t> marker;
  while (true) {
    auto [rune, failure] = r.readRune();
    if (failure) {
      std::string field = std::move(tmpBuf);
      tmpBuf.clear();
      return {std::move(field), failure};
    }
    if (rune.code_point != opts.QuoteChar) {
      // The code point after an escape is dropped unless it is a quote, while the escape stays:
      // with a backslash as escape, a\nb written as four characters gives a\b.
      if (marker == opts.EscapeChar) {
        marker.reset();
        continue;
      }
      tmpBuf += EncodeRune(rune.code_point);
      marker = rune.code_point;
      continue;
    }
    if (tmpBuf.empty()) return {"", std::nullopt};
    // Looks at the stored text, not at marker, to tell an escaped quote from the closing one.
    auto [last, last_size] = DecodeLast(tmpBuf);
    if (last != opts.EscapeChar) {
      std::string field = std::move(tmpBuf);
      tmpBuf.clear();
      return {std::move(field), std::nullopt};
    }
    // The stored escape gives way to the quote: a\" becomes a" and the field goes on.
    tmpBuf.resize(tmpBuf.size() - last_size);
    tmpBuf += EncodeRune(opts.QuoteChar);
    marker.reset();
  }
}

}  // namespace quelt::client::brumo
