// The only place that sees the JSON library: its SAX reader drives a builder that lays the
// values out in one flat array, numbers arrive as raw text and are converted here so that
// integer and fraction literals stay apart and every number is correctly rounded.

#include "feature-store-core/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>

#include "rapidjson/error/error.h"
#include "rapidjson/reader.h"

namespace ostrel::store {

namespace {

using Node = JsonDocument::Node;
using Type = JsonValue::Type;

constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max() - 1;

// Magnitude class of a decimal literal that did not fit a double: true when it is too large.
bool overflows(std::string_view s) {
  // A zero mantissa is zero whatever its exponent ("0e999", "-0.0e400").
  const std::size_t mantissa_end = std::min(s.find_first_of("eE"), s.size());
  if (s.substr(0, mantissa_end).find_first_of("123456789") == std::string_view::npos) return false;
  std::size_t p = (s[0] == '-') ? 1 : 0;
  long sig_exp = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  long int_digits = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
    if (seen || s[p] != '0') {
      seen = true;
      ++int_digits;
    }
  }
  if (seen) {
    sig_exp = int_digits - 1;
  } else if (p < s.size() && s[p] == '.') {
    long zeros = 0;
    for (++p; p < s.size() && s[p] == '0'; ++p) ++zeros;
    sig_exp = -(zeros + 1);
  }
  std::size_t e = s.find_first_of("eE");
  long exp = 0;
  if (e != std::string_view::npos) {
    std::size_t q = e + 1;
    bool neg = false;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) neg = s[q++] == '-';
    for (; q < s.size(); ++q) exp = std::min(exp * 10 + (s[q] - '0'), 1000000000L);
    if (neg) exp = -exp;
  }
  return sig_exp + exp > 0;
}

// Prices are mostly short decimals such as 101.25. When the digits, read as an integer, stay below
// 10^15 (exact as a double) and there is no exponent, the value is that integer divided by an
// exact power of ten, and the one division rounds correctly: the same double the general
// conversion gives, far cheaper. Anything else (exponents, long literals) returns false. The
// literal has already been checked against the grammar.
bool short_decimal(std::string_view t, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t p = t[0] == '-' ? 1 : 0;
  std::uint64_t m = 0;
  int digits = 0, frac = -1;
  for (; p < t.size(); ++p) {
    const char c = t[p];
    if (c == '.') {
      frac = 0;
      continue;
    }
    if (c < '0' || c > '9' || digits == 15) return false;
    m = m * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
    if (frac >= 0) ++frac;
  }
  const double v = static_cast<double>(m) / kPow10[frac < 0 ? 0 : frac];
  out = t[0] == '-' ? -v : v;
  return true;
}

// The offset of the backslash of the first \u escape in text[from, to) that is the second half
// of a surrogate pair without a first half before it, or npos. The reader checks that a first
// half is followed by a second, but lets a second half stand alone, which would store a byte
// sequence that is not UTF-8. text[from, to) must lie inside one string literal.
std::size_t lone_low_surrogate(std::string_view text, std::size_t from, std::size_t to) {
  const auto hex4 = [&](std::size_t p) {
    unsigned v = 0;
    for (std::size_t i = p; i < p + 4 && i < to; ++i) {
      const char c = text[i];
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  bool after_high = false;
  for (std::size_t p = from; p < to; ++p) {
    if (text[p] != '\\') {
      after_high = false;
      continue;
    }
    if (p + 1 >= to) break;
    if (text[p + 1] != 'u') {
      after_high = false;
      ++p;  // a two-character escape
      continue;
    }
    const unsigned cp = hex4(p + 2);
    if (cp >= 0xDC00 && cp <= 0xDFFF && !after_high) return p;
    after_high = cp >= 0xD800 && cp <= 0xDBFF;
    p += 5;
  }
  return std::string_view::npos;
}

// Where the string literal around `offset` starts (just after its opening quote): the nearest
// quote before it that no backslash escapes.
std::size_t string_start(std::string_view text, std::size_t offset) {
  for (std::size_t q = std::min(offset, text.size()); q-- > 0;) {
    if (text[q] != '"') continue;
    std::size_t slashes = 0;
    while (q > slashes && text[q - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
  }
  return 0;
}

std::string syntax_message(rapidjson::ParseErrorCode code, bool at_end) {
  using namespace rapidjson;
  if (at_end && code != kParseErrorTermination) return "EOF while parsing a value";
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorValueInvalid:
      return "expected value";
    case kParseErrorObjectMissName:
      return "key must be a string";
    case kParseErrorObjectMissColon:
      return "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid unicode escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone surrogate in hex escape";
    case kParseErrorStringEscapeInvalid:
      return "invalid escape";
    case kParseErrorStringMissQuotationMark:
      return "EOF while parsing a string";
    case kParseErrorStringInvalidEncoding:
      return "invalid unicode code point";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return "invalid number";
    default:
      return "syntax error";
  }
}

// The reader parses in place: strings are decoded over their own text (escapes only shrink them),
// so it needs no scratch stack of its own. Its scratch stack starts out as a null pointer that
// it offsets, which is undefined behaviour; reading in place avoids that stack altogether.
// The stream is also not copyable by the reader (the stock streams are copied into locals while a
// token is read), so Tell() inside a handler callback is exact.
class TextStream {
 public:
  using Ch = char;
  explicit TextStream(char* s) : head_(s), src_(s), dst_(nullptr) {}
  Ch Peek() const { return *src_; }
  Ch Take() { return *src_++; }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - head_); }
  Ch* PutBegin() { return dst_ = src_; }
  void Put(Ch c) { *dst_++ = c; }
  void Flush() {}
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }
  const char* at(std::size_t offset) const { return head_ + offset; }

 private:
  char* head_;
  char* src_;
  char* dst_;
};

}  // namespace

// SAX handler: scalars are pushed on a stack; a closing bracket moves its children, which are
// the top of the stack, into the document's flat array in one block.
struct DocBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DocBuilder> {
  DocBuilder(JsonDocument& d, TextStream& s, std::string_view t) : doc(d), stream(s), text(t) {}

  JsonDocument& doc;
  TextStream& stream;
  std::string_view text;  // the input as given (the stream rewrites strings in place)
  std::vector<Node> stack;
  std::vector<std::uint32_t> frames;  // stack index where each open container's children start
  std::string strings;
  bool has_key = false;
  std::uint32_t key_off = 0, key_len = 0, key_end = 0;
  std::string error;  // set when the builder stops the reader
  std::size_t error_offset = 0;

  std::uint32_t here() const { return static_cast<std::uint32_t>(stream.Tell()); }

  std::uint32_t intern(const char* s, rapidjson::SizeType len) {
    auto off = static_cast<std::uint32_t>(strings.size());
    strings.append(s, len);
    return off;
  }

  Node& add(Type t) {
    Node& n = stack.emplace_back();
    n.type = t;
    n.end = here();
    if (has_key) {
      n.key_off = key_off;
      n.key_len = key_len;
      n.key_end = key_end;
      has_key = false;
    }
    return n;
  }

  bool Null() {
    add(Type::Null);
    return true;
  }
  bool Bool(bool b) {
    add(Type::Bool).b = b;
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType len, bool) {
    // In place, the reader hands over a pointer that depends on how it copies streams; the
    // literal is simply the `len` bytes just read, which reading in place leaves untouched.
    std::string_view t(stream.at(stream.Tell() - len), len);
    bool integral = true;
    for (const char c : t) integral &= c != '.' && c != 'e' && c != 'E';
    // "-0" keeps its sign, so it is held as a floating value (-0.0) rather than integer 0.
    if (integral && t != "-0") {
      if (t[0] == '-') {
        std::int64_t v;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
          add(Type::Int).i = v;
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            add(Type::Int).i = static_cast<std::int64_t>(v);
          else
            add(Type::UInt).u = v;
          return true;
        }
      }
      // Integers beyond the 64-bit ranges are read as the nearest double.
    }
    if (t == "-0") {
      Node& n = add(Type::Float);
      n.d = -0.0;
      n.minus_zero = true;
      return true;
    }
    double d = 0;
    if (short_decimal(t, d)) {
      add(Type::Float).d = d;
      return true;
    }
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(t)) {
        // At the literal's first character, as when the library itself refuses it.
        error = "number out of range";
        error_offset = here() - len + 1;
        return false;
      }
      d = t[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
      error = "invalid number";
      error_offset = here();
      return false;
    }
    add(Type::Float).d = d;
    return true;
  }
  // A decoded surrogate half (ED A0..BF ..) can only come from an escape: raw bytes of that
  // form fail the encoding check.
  bool text_ok(const char* s, rapidjson::SizeType len) {
    std::string_view v(s, len);
    for (std::size_t p = v.find('\xED'); p != std::string_view::npos; p = v.find('\xED', p + 1)) {
      if (p + 1 < v.size() && static_cast<unsigned char>(v[p + 1]) >= 0xA0) {
        const std::size_t from = static_cast<std::size_t>(s - stream.at(0));
        const std::size_t at = lone_low_surrogate(text, from, here());
        error = "lone surrogate in hex escape";
        error_offset = (at == std::string_view::npos ? from : at) + 1;  // counts the backslash
        return false;
      }
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!text_ok(s, len)) return false;
    const std::uint32_t off = intern(s, len);
    Node& n = add(Type::String);
    n.span.first = off;
    n.span.count = len;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!text_ok(s, len)) return false;
    key_off = intern(s, len);
    key_len = len;
    key_end = here();
    has_key = true;
    return true;
  }
  bool open(Type t) {
    if (frames.size() >= JsonDocument::kMaxDepth) {
      error = "recursion limit exceeded";
      error_offset = here();
      return false;
    }
    add(t);
    frames.push_back(static_cast<std::uint32_t>(stack.size()));
    return true;
  }
  bool close() {
    const std::uint32_t start = frames.back();
    frames.pop_back();
    Node& parent = stack[start - 1];
    parent.span.first = static_cast<std::uint32_t>(doc.nodes_.size());
    parent.span.count = static_cast<std::uint32_t>(stack.size() - start);
    parent.end = here();  // the closing bracket has been read
    doc.nodes_.insert(doc.nodes_.end(), stack.begin() + start, stack.end());
    stack.resize(start);
    return true;
  }
  bool StartObject() { return open(Type::Object); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Type::Array); }
  bool EndArray(rapidjson::SizeType) { return close(); }
};

// ---- JsonDocument ----------------------------------------------------------------------------

namespace {

// The number literal starting at `p`: its length, and whether its digits before any exponent are
// all zeros.
std::size_t number_literal(std::string_view s, std::size_t p, bool& zero_mantissa) {
  const std::size_t start = p;
  zero_mantissa = true;
  if (p < s.size() && s[p] == '-') ++p;
  for (; p < s.size() && ((s[p] >= '0' && s[p] <= '9') || s[p] == '.'); ++p)
    zero_mantissa &= s[p] == '0' || s[p] == '.';
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  }
  return p - start;
}

// The library refuses any exponent above about 308 before it looks at the mantissa, so "0e999"
// would be "number out of range". Writing the exponent digits of every zero literal outside the
// strings as zeros keeps the value (a signed zero), the length and so every position.
void tame_zero_exponents(std::string& s) {
  bool in_string = false;
  for (std::size_t p = 0; p < s.size(); ++p) {
    const char c = s[p];
    if (in_string) {
      if (c == '\\')
        ++p;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    bool zero = false;
    const std::size_t len = number_literal(s, p, zero);
    if (zero) {
      for (std::size_t q = p; q < p + len; ++q) {
        if (s[q] != 'e' && s[q] != 'E') continue;
        for (++q; q < p + len; ++q)
          if (s[q] >= '0' && s[q] <= '9') s[q] = '0';
      }
    }
    p += len - 1;
  }
}

}  // namespace

Result<std::unique_ptr<JsonDocument>, std::string> JsonDocument::parse(std::string_view text,
                                                                       Duplicates dups) {
  return parse(text, dups, false);
}

Result<std::unique_ptr<JsonDocument>, std::string> JsonDocument::parse(std::string_view text,
                                                                       Duplicates dups,
                                                                       bool tame_zeros) {
  std::unique_ptr<JsonDocument> doc(new JsonDocument());
  doc->dups_ = dups;
  if (text.size() > kMaxText) return std::string("input too large at line 1 column 1");

  // Decoded in place. The padding matters: the library's UTF-8 check takes the continuation bytes
  // of a multibyte sequence without looking for the end, so a text ending inside one would be
  // read past its terminator.
  std::string scratch;
  scratch.reserve(text.size() + 8);
  scratch.assign(text);
  scratch.append(8, '\0');
  if (tame_zeros) tame_zero_exponents(scratch);
  TextStream stream(scratch.data());
  DocBuilder builder(*doc, stream, text);
  rapidjson::Reader reader;
  // Recursive descent is bounded by the builder, which stops the reader at kMaxDepth.
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
  const std::size_t stop = stream.Tell();

  // Positions are counted over the text kept here. Reading in place only rewrites string
  // literals: a closing quote becomes a NUL, which counts the same, and escapes are decoded over
  // their own bytes, which can add line breaks. Without a backslash the buffer therefore counts
  // exactly like the input and is kept instead of a second copy of a text that may be hundreds of
  // megabytes long.
  if (text.find('\\') == std::string_view::npos) {
    scratch.resize(text.size());
    doc->text_ = std::move(scratch);
  } else {
    std::string().swap(scratch);
    doc->text_.assign(text);
  }
  const auto fail_at = [&](std::string msg, std::size_t offset, bool is_char) {
    // A syntax error points at the offending character, which its column counts.
    const bool counts = is_char && offset < doc->text_.size();
    return doc->with_position(JsonError{std::move(msg), offset + (counts ? 1 : 0)});
  };
  if (!ok) {
    if (!builder.error.empty()) return fail_at(builder.error, builder.error_offset, false);
    const bool at_end = ok.Offset() >= doc->text_.size();
    std::size_t offset = ok.Offset();
    bool zero = false;
    if (ok.Code() == rapidjson::kParseErrorNumberTooBig && !tame_zeros &&
        (number_literal(text, offset, zero), zero)) {
      // Once more, with the zeros' exponents tamed (at most one more pass).
      doc.reset();
      return parse(text, dups, true);
    }
    if (ok.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
      // A lone second half earlier in the same string comes first.
      const std::size_t at = lone_low_surrogate(text, string_start(text, offset), offset);
      if (at != std::string_view::npos) offset = at;
    }
    return fail_at(syntax_message(ok.Code(), at_end), offset, true);
  }
  // The reader treats a NUL byte as the end of the text; anything but whitespace after the
  // value, NUL included, is refused here (the bytes after the value were not rewritten).
  std::size_t p = stop;
  while (p < doc->text_.size()) {
    const char c = doc->text_[p];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return fail_at("trailing characters", p, true);
    ++p;
  }
  doc->nodes_.push_back(builder.stack.front());
  doc->strings_ = std::move(builder.strings);
  // No shrink_to_fit: it would copy every node while both blocks are held, and the unused tail
  // of the last growth was never written, so it occupies no memory.
  return doc;
}

JsonValue JsonDocument::root() const {
  return JsonValue(this, static_cast<std::uint32_t>(nodes_.size() - 1));
}

std::string JsonDocument::with_position(const JsonError& e) const {
  // Columns count characters: UTF-8 continuation bytes do not start one.
  const std::size_t end = std::min(e.offset, text_.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  std::string out = e.message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace ostrel::store
