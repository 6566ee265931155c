#include "client/brumo/csv_parse_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelt::client::brumo {

namespace {

constexpr size_t kInitialBuffer = 256 * 1024;
constexpr int32_t kRuneError = 0xFFFD;
constexpr char kRuneErrorBytes[] = "\xEF\xBF\xBD";

// Go's rules: the longest valid UTF-8 sequence at p, or U+FFFD for one byte when the bytes at p
// do not start one (also when the input ends inside it).
inline void DecodeRune(const unsigned char* p, size_t n, int32_t* cp, uint32_t* size) {
  const unsigned char b0 = p[0];
  *cp = kRuneError;
  *size = 1;
  if (b0 < 0x80) {
    *cp = b0;
    return;
  }
  uint32_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return;
  }
  if (n < need || p[1] < lo || p[1] > hi) return;
  for (uint32_t i = 2; i < need; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return;
  }
  if (need == 2) {
    *cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
  } else if (need == 3) {
    *cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  } else {
    *cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  *size = need;
}

// The first byte in [p, limit) that is `a`, `b`, or 128 and above; limit when there is none.
inline const char* ScanStop(const char* p, const char* limit, unsigned char a, unsigned char b) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  while (limit - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), v);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < limit; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == a || c == b || c >= 0x80) return p;
  }
  return limit;
}

// Whether the bytes at p (at least bytes.size() of them) are `bytes`.
inline bool BytesAt(const char* p, const std::string& bytes) {
  return p[0] == bytes[0] &&
         (bytes.size() == 1 || std::memcmp(p + 1, bytes.data() + 1, bytes.size() - 1) == 0);
}

unsigned char StopByte(const std::string& bytes) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  return c < 0x80 ? c : 0x80;
}

void WriteToStandardError(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

Result<size_t> StringSource::Read(char* buffer, size_t size) {
  const size_t n = std::min(size, data_.size());
  std::memcpy(buffer, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Error EOFError() { return Error("EOF", EndOfInput{}); }

bool IsEOF(const Error& error) { return error.As<EndOfInput>() != nullptr; }

Error UnterminatedQuotedFieldError() { return Error("unterminated quoted field", MalformedText{}); }

Error RecordTooLargeError() { return Error("result record larger than 64 MiB", MalformedText{}); }

bool IsMalformedText(const Error& error) { return error.As<MalformedText>() != nullptr; }

Reader NewDialectReader(ByteSource& source, Dialect dialect, DiagnosticSink diagnostics) {
  dialect.setDefaults();
  return Reader(source, std::move(dialect), std::move(diagnostics));
}

Reader::Reader(ByteSource& source, Dialect dialect, DiagnosticSink diagnostics)
    : opts(std::move(dialect)),
      r(&source),
      diagnostics_(diagnostics ? std::move(diagnostics) : DiagnosticSink(WriteToStandardError)),
      optimizedDelimiter(EncodeRune(opts.Delimiter)),
      optimizedLineTerminator(opts.LineTerminator),
      escapeBytes_(EncodeRune(opts.EscapeChar)),
      quoteBytes_(EncodeRune(opts.QuoteChar)),
      escapeIsScalar_(EncodeRune(opts.EscapeChar) != kRuneErrorBytes ||
                      opts.EscapeChar == kRuneError),
      lookAhead_(std::max<size_t>({optimizedDelimiter.size(), optimizedLineTerminator.size(), 4})),
      maxBuffer_(kMaxRecordBytes + lookAhead_ + kInitialBuffer),
      buf_(new char[kInitialBuffer]),
      cap_(kInitialBuffer) {
  unquotedStops_[0] = StopByte(optimizedDelimiter);
  unquotedStops_[1] = StopByte(optimizedLineTerminator);
  const unsigned char quote = StopByte(quoteBytes_);
  const unsigned char escape = StopByte(escapeBytes_);
  // A quote or escape that is no scalar never matches a decoded code point: no stop needed.
  quotedStops_[0] = opts.QuoteChar >= 0 && opts.QuoteChar < 0x80 ? quote : 0x80;
  quotedStops_[1] = opts.EscapeChar >= 0 && opts.EscapeChar < 0x80 ? escape : 0x80;
}

size_t Reader::recordBytes() const {
  return (pos_ - recordStart_) + tmpBuf.size() + kFieldBytes * spans_.size();
}

bool Reader::fill(size_t need) {
  while (end_ - pos_ < need) {
    if (cond_) return false;
    if (recordBytes() > kMaxRecordBytes) {
      cond_ = RecordTooLargeError();
      return false;
    }
    const size_t missing = need - (end_ - pos_);
    // Drop what earlier records used once the free room runs low; grow only when the current
    // record fills the whole buffer.
    if (recordStart_ > 0 && (cap_ - end_ < cap_ / 2 || cap_ - end_ < missing)) {
      std::memmove(buf_.get(), buf_.get() + recordStart_, end_ - recordStart_);
      pos_ -= recordStart_;
      end_ -= recordStart_;
      recordStart_ = 0;
    }
    if (cap_ - end_ < missing) {
      // The bytes before pos_ all belong to the current record: growing past the largest buffer
      // would hold more of it than a record may.
      if (end_ + missing > maxBuffer_) {
        cond_ = RecordTooLargeError();
        return false;
      }
      size_t cap = cap_ * 2;
      while (cap - end_ < missing) cap *= 2;
      cap = std::min(cap, maxBuffer_);
      std::unique_ptr<char[]> bigger(new char[cap]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    auto n = r->Read(buf_.get() + end_, cap_ - end_);
    if (!n) {
      cond_ = std::move(n.error());
    } else if (*n == 0) {
      cond_ = EOFError();
    } else {
      end_ += std::min(*n, cap_ - end_);
    }
  }
  return true;
}

bool Reader::peekRune(Rune* rune) {
  if (pos_ == end_ && !fill(1)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
  if (p[0] < 0x80) {
    *rune = {p[0], 1};
    return true;
  }
  if (end_ - pos_ < 4) {
    fill(4);
    p = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
  }
  DecodeRune(p, end_ - pos_, &rune->code_point, &rune->size);
  return true;
}

std::optional<Error> Reader::nextIsBytes(std::string_view bytes, bool* next) {
  *next = false;
  if (end_ - pos_ < bytes.size() && !fill(bytes.size())) return *cond_;
  *next = std::memcmp(buf_.get() + pos_, bytes.data(), bytes.size()) == 0;
  return std::nullopt;
}

bool Reader::nextIsLineTerminator() {
  bool next;
  if (auto error = nextIsBytes(optimizedLineTerminator, &next)) {
    diagnose("nextIsLineTerminator return error: ", *error);
  }
  return next;
}

std::optional<Error> Reader::nextIsDelimiter(bool* next) {
  return nextIsBytes(optimizedDelimiter, next);
}

void Reader::diagnose(std::string_view prefix, const Error& condition) const {
  std::string line(prefix);
  line += condition.message();
  diagnostics_(line);
}

void Reader::flushRun(size_t run_start) {
  tmpBuf.append(buf_.get() + recordStart_ + run_start, pos_ - recordStart_ - run_start);
}

bool Reader::endsWithEscape(size_t tmp_start, size_t run_start) const {
  if (!escapeIsScalar_) return false;
  const size_t n = escapeBytes_.size();
  const size_t run = pos_ - recordStart_ - run_start;
  if (run > 0) {
    // The run holds whole code points, so the last one lies inside it.
    return run >= n && std::memcmp(buf_.get() + pos_ - n, escapeBytes_.data(), n) == 0;
  }
  const size_t gathered = tmpBuf.size() - tmp_start;
  return gathered >= n &&
         std::memcmp(tmpBuf.data() + tmpBuf.size() - n, escapeBytes_.data(), n) == 0;
}

std::optional<Error> Reader::Read(std::vector<std::string_view>* record) {
  record->clear();
  spans_.clear();
  tmpBuf.clear();
  recordStart_ = pos_;
  tookInput_ = false;
  // Reading on after a record that was too large would start in the middle of it.
  if (cond_ && IsMalformedText(*cond_)) {
    record->emplace_back();
    return cond_;
  }
  std::optional<Error> condition;
  for (;;) {
    Span field;
    condition = readField(&field);
    spans_.push_back(field);
    if (condition) break;
    if (recordBytes() > kMaxRecordBytes) {
      cond_ = RecordTooLargeError();
      condition = cond_;
      break;
    }
    // With enough bytes at hand neither look-ahead can run short, so compare in place.
    if (end_ - pos_ >= lookAhead_) {
      const char* p = buf_.get() + pos_;
      if (BytesAt(p, optimizedLineTerminator)) {
        skipLineTerminator();
        break;
      }
      if (!BytesAt(p, optimizedDelimiter)) break;
      skipDelimiter();
      continue;
    }
    if (nextIsLineTerminator()) {
      skipLineTerminator();
      break;
    }
    bool delimiter;
    condition = nextIsDelimiter(&delimiter);
    // Anything else after a field (text after a closing quote) ends the record where it is.
    if (!delimiter) break;
    skipDelimiter();
  }
  tookInput_ = pos_ != recordStart_;
  // Views are made last: the buffer and tmpBuf may have moved while the record was read.
  const char* base = buf_.get() + recordStart_;
  for (const Span& span : spans_) {
    record->emplace_back((span.in_tmp ? tmpBuf.data() : base) + span.offset, span.size);
  }
  return condition;
}

Result<std::vector<std::vector<std::string>>> Reader::ReadAll() {
  std::vector<std::vector<std::string>> records;
  records.reserve(1);
  std::vector<std::string_view> record;
  for (;;) {
    if (auto condition = Read(&record)) {
      if (IsEOF(*condition)) return records;
      return std::unexpected(std::move(*condition));
    }
    records.emplace_back(record.begin(), record.end());
  }
}

std::optional<Error> Reader::readField(Span* field) {
  *field = Span{pos_ - recordStart_, 0, false};
  if (end_ - pos_ >= lookAhead_) {
    const char* p = buf_.get() + pos_;
    if (BytesAt(p, optimizedLineTerminator)) return std::nullopt;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      if (c == opts.QuoteChar) return readQuotedField(field);
      return readUnquotedField(field);
    }
  }
  bool terminator;
  if (auto condition = nextIsBytes(optimizedLineTerminator, &terminator)) return condition;
  if (terminator) return std::nullopt;
  Rune rune;
  if (!peekRune(&rune)) return *cond_;
  if (rune.code_point == opts.QuoteChar) return readQuotedField(field);
  return readUnquotedField(field);
}

std::optional<Error> Reader::readUnquotedField(Span* field) {
  const size_t tlen = optimizedLineTerminator.size();
  const size_t field_start = pos_ - recordStart_;
  const size_t tmp_start = tmpBuf.size();
  size_t run_start = field_start;
  bool in_tmp = false;
  bool first = true;
  std::optional<Error> condition;
  for (;;) {
    // Plain ASCII bytes: no terminator starts there and none is the delimiter, so each is
    // stored as it is. Only where the terminator check has all its bytes at hand.
    if (end_ - pos_ >= tlen) {
      const char* from = buf_.get() + pos_;
      const char* stop =
          ScanStop(from, buf_.get() + end_ - tlen + 1, unquotedStops_[0], unquotedStops_[1]);
      if (stop != from) {
        first = false;
        pos_ += stop - from;
      }
    }
    if (end_ - pos_ >= lookAhead_) {
      // The stop byte at hand, with every look-ahead byte available.
      const char* p = buf_.get() + pos_;
      if (!first && BytesAt(p, optimizedLineTerminator)) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        if (c == opts.Delimiter) break;
        ++pos_;
        first = false;
        continue;
      }
    }
    if (!first) {
      bool terminator;
      if (auto error = nextIsBytes(optimizedLineTerminator, &terminator)) {
        diagnose("nextIsLineTerminator return error: ", *error);
      } else if (terminator) {
        break;
      }
    }
    Rune rune;
    if (!peekRune(&rune)) {
      condition = *cond_;
      diagnose("UnreadRune error:", *condition);
      break;
    }
    // An invalid byte decodes to U+FFFD but is never the delimiter, even when the delimiter is
    // U+FFFD: otherwise the record would end before it without consuming it, again and again.
    if (rune.code_point == opts.Delimiter && rune.size == optimizedDelimiter.size()) break;
    if (rune.code_point == kRuneError && rune.size == 1) {
      flushRun(run_start);
      tmpBuf.append(kRuneErrorBytes, 3);
      in_tmp = true;
      pos_ += 1;
      run_start = pos_ - recordStart_;
    } else {
      pos_ += rune.size;
    }
    first = false;
  }
  if (in_tmp) {
    flushRun(run_start);
    *field = Span{tmp_start, tmpBuf.size() - tmp_start, true};
  } else {
    *field = Span{field_start, pos_ - recordStart_ - field_start, false};
  }
  return condition;
}

std::optional<Error> Reader::readQuotedField(Span* field) {
  Rune rune;
  peekRune(&rune);
  pos_ += rune.size;  // the opening quote
  const size_t field_start = pos_ - recordStart_;
  const size_t tmp_start = tmpBuf.size();
  size_t run_start = field_start;
  bool in_tmp = false;
  // Whether the last stored character was the escape character (the marker of the rules).
  bool marker_escape = false;
  std::optional<Error> condition;
  for (;;) {
    if (!marker_escape) {
      // Plain ASCII bytes: stored as they are, and none of them is the escape.
      const char* from = buf_.get() + pos_;
      pos_ += ScanStop(from, buf_.get() + end_, quotedStops_[0], quotedStops_[1]) - from;
    }
    if (!peekRune(&rune)) {
      // At the end of the input the closing quote is lost, and with it where the field ends.
      condition = IsEOF(*cond_) ? UnterminatedQuotedFieldError() : *cond_;
      break;
    }
    if (rune.code_point != opts.QuoteChar) {
      if (marker_escape) {
        // The character after an escape is dropped.
        flushRun(run_start);
        in_tmp = true;
        pos_ += rune.size;
        run_start = pos_ - recordStart_;
        marker_escape = false;
        continue;
      }
      if (rune.code_point == kRuneError && rune.size == 1) {
        flushRun(run_start);
        tmpBuf.append(kRuneErrorBytes, 3);
        in_tmp = true;
        pos_ += 1;
        run_start = pos_ - recordStart_;
      } else {
        pos_ += rune.size;
      }
      marker_escape = rune.code_point == opts.EscapeChar;
      continue;
    }
    const size_t run = pos_ - recordStart_ - run_start;
    const size_t gathered = run + (in_tmp ? tmpBuf.size() - tmp_start : 0);
    if (gathered == 0) {
      pos_ += rune.size;
      *field = Span{field_start, 0, false};
      return std::nullopt;
    }
    // A closing quote, unless the text so far ends with the escape character.
    if (!endsWithEscape(tmp_start, run_start)) break;
    // An escaped quote: it replaces the escape character that precedes it.
    flushRun(run_start);
    tmpBuf.resize(tmpBuf.size() - escapeBytes_.size());
    tmpBuf.append(quoteBytes_);
    in_tmp = true;
    pos_ += rune.size;
    run_start = pos_ - recordStart_;
    marker_escape = false;
  }
  if (in_tmp) {
    flushRun(run_start);
    *field = Span{tmp_start, tmpBuf.size() - tmp_start, true};
  } else {
    *field = Span{field_start, pos_ - recordStart_ - field_start, false};
  }
  if (!condition) pos_ += rune.size;  // the closing quote
  return condition;
}

}  // namespace quelt::client::brumo
