// HCL reader, written by hand for the configuration language as people
// write it:
//
//   key = value                  text, number, boolean, list or object
//   name { ... }                 a block: the entry `name` holds a mapping
//   name "a" "b" { ... }         labelled: name = {a = {b = {...}}}
//   [1, "two", true,]            lists (a trailing comma is fine)
//   { k = v, k2 = v2 }           objects
//   "text \"quoted\" \u00e9"     escapes \n \t \r \" \\ \uXXXX \UXXXXXXXX
//   <<EOF ... EOF, <<-EOF        heredocs; the "-" form drops the common indent
//   # comment, // comment, /* comment */
//
// Numbers without a fraction or exponent are integers (0x hexadecimal and
// a leading 0 octal as well), others fractional. Assigning a key twice keeps
// the last value; blocks of the same name merge their mappings. Newlines and
// commas between entries are optional.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "settings/conversions.h"
#include "settings/readers/readers.h"
#include "text/hex.h"
#include "text/line_column.h"
#include "text/utf8.h"

namespace qcla::settings {

namespace {

// The values one key received in a body, in order. An assignment starts
// the list afresh; a block adds to it. Merging happens once, when the body
// ends, so that many blocks of one name cost time in proportion to their
// size rather than to its square.
Value MergeParts(std::vector<Value>& parts) {
  // Chooses where merging starts. first ends at the last part that is not a mapping, or stays 0
  // when every part is one. A lone part, or a plain value in last place, is returned as it is;
  // otherwise merging starts just after the last plain value. For example, [5, {x=1}] gives {x=1}
  // and [{x=1}, 5] gives 5.
  size_t first = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].isMap()) first = i;
  }
  if (parts.size() == 1 || !parts[first].isMap()) {
    if (first + 1 == parts.size()) return std::move(parts[first]);
    ++first;  // mappings after a plain value replace it
  }
  // order keeps each key's first appearance, so the merged mapping lists keys in source order;
  // byKey gathers that key's values from every part being merged.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<Value>> byKey;
  for (size_t i = first; i < parts.size(); ++i) {
    for (const auto& [k, v] : parts[i].entries()) {
      auto [it, inserted] = byKey.try_emplace(k);
      if (inserted) order.push_back(k);
      // For example, the parts {a={x=1}} and {a={y=2}} leave a with two mappings, merged
      // recursively into {x=1, y=2}; a later a=3 clears both and a ends as 3.
      if (!v.isMap()) it->second.clear();  // a plain value replaces what came before
      it->second.push_back(v);
    }
  }
  std::vector<Entry> entries;
  entries.reserve(order.size());
  for (auto& k : order) {
    // No list here is empty, because a key enters byKey only together with a push_back.
    entries.emplace_back(k, MergeParts(byKey[k]));
  }
  return Value::MakeMap(std::move(entries));
}

// Gathers one body's entries as per-key lists of parts, keeping keys in first-seen order. Build
// can only be called on an rvalue and merges each list with MergeParts.
class Entries {
 public:
  // Clearing drops the key's earlier assignments and blocks, so a later assignment overrides them
  // outright, while blocks that come after it still append behind it.
  void Assign(std::string key, Value v) {
    auto& list = Slot(std::move(key));
    list.clear();
    list.push_back(std::move(v));
  }
  void AddBlock(std::string key, Value block) { Slot(std::move(key)).push_back(std::move(block)); }
  Value Build() && {
    std::vector<Entry> entries;
    entries.reserve(order_.size());
    for (auto& k : order_) entries.emplace_back(k, MergeParts(parts_[k]));
    return Value::MakeMap(std::move(entries));
  }

 private:
  // Creates an empty list on a key's first use and records the key in order_; later uses return
  // the same list.
  std::vector<Value>& Slot(std::string key) {
    auto [it, inserted] = parts_.try_emplace(key);
    if (inserted) order_.push_back(std::move(key));
    return it->second;
  }
  std::vector<std::string> order_;
  std::unordered_map<std::string, std::vector<Value>> parts_;
};

// Recursive-descent parser over a borrowed view, so the input must stay valid while it runs. pos_
// is its only moving state, and every error turns a position into a line and column of in_.
class HclParser {
 public:
  explicit HclParser(std::string_view in) : in_(in) {}

  // The top level is a body at depth 0 that must end at the end of the input, not at a brace.
  Result<Value> Document() {
    Entries root;
    if (auto err = Body(root, 0, /*nested=*/false); !err.ok()) return Fail(err);
    return std::move(root).Build();
  }

 private:
  Error ErrorAt(size_t pos, std::string_view message) const {
    text::LineColumn at = text::LineColumnAt(in_, pos);
    return PositionedError(at.line, at.column, message);
  }
  Error ErrorHere(std::string_view message) const { return ErrorAt(pos_, message); }

  bool AtEnd() const { return pos_ >= in_.size(); }
  // Returns '\0' past the end, so lookahead tests such as Peek() == '=' simply fail at the end of
  // the input.
  char Peek(size_t ahead = 0) const {
    return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0';
  }

  // Skips white space (newlines included) and comments.
  Status Skip() {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (!AtEnd() && Peek() != '\n') ++pos_;
      } else if (c == '/' && Peek(1) == '*') {
        size_t start = pos_;
        size_t end = in_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return ErrorAt(start, "unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  static bool IdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // After the first character a key may hold digits, '-' and '.', so log.level-x is a single
  // identifier.
  static bool IdentChar(char c) {
    return IdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  std::string Identifier() {
    size_t start = pos_;
    while (!AtEnd() && IdentChar(Peek())) ++pos_;
    return std::string(in_.substr(start, pos_ - start));
  }

  // A key: an identifier or a quoted string.
  Result<std::string> Key() {
    // A quoted key gets the same escape handling as a string value. Identifier is never empty here
    // because IdentStart was checked first.
    if (Peek() == '"') return QuotedString();
    if (IdentStart(Peek())) return Identifier();
    return Fail(ErrorHere("expected a key"));
  }

  // Entries until the end of input (top level) or a closing brace.
  Status Body(Entries& map, int depth, bool nested) {
    while (true) {
      if (auto err = Skip(); !err.ok()) return err;
      if (AtEnd()) {
        if (nested) return ErrorHere("expected \"}\" before the end of the input");
        return {};
      }
      // The brace is left for Object to consume; at the top level there is nothing for it to
      // close.
      if (Peek() == '}') {
        if (!nested) return ErrorHere("unexpected \"}\"");
        return {};
      }
      if (auto err = Item(map, depth); !err.ok()) return err;
      if (auto err = Skip(); !err.ok()) return err;
      // At most one comma is taken after an item, so separators are optional but "a = 1,, b = 2"
      // fails with "expected a key".
      if (Peek() == ',') ++pos_;
    }
  }

  Status Item(Entries& map, int depth) {
    auto key = Key();
    if (!key) return key.error();
    if (auto err = Skip(); !err.ok()) return err;
    // An '=' after the key makes an assignment; anything else is read as a block header with
    // optional labels.
    if (Peek() == '=') {
      ++pos_;
      if (auto err = Skip(); !err.ok()) return err;
      auto v = ParseValue(depth);
      if (!v) return v.error();
      map.Assign(std::move(*key), std::move(*v));
      return {};
    }
    // A block, possibly labelled.
    std::vector<std::string> labels;
    while (Peek() == '"' || IdentStart(Peek())) {
      auto label = Key();
      if (!label) return label.error();
      labels.push_back(std::move(*label));
      if (auto err = Skip(); !err.ok()) return err;
    }
    if (Peek() != '{') return ErrorHere(fmt::format("expected \"=\" or \"{{\" after {}", *key));
    auto body = Object(depth);
    if (!body) return body.error();
    Value block = std::move(*body);
    // Labels wrap the body from the innermost out: name "a" "b" {x = 1} adds the block {a = {b =
    // {x = 1}}} under name, so labelled blocks of one name merge by their labels.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      block = Value::MakeMap({{std::move(*it), std::move(block)}});
    }
    map.AddBlock(std::move(*key), std::move(block));
    return {};
  }

  Result<Value> Object(int depth) {
    // Depth counts open objects and lists. The root body is 0, so the first object is depth 1, and
    // the check fails before the brace is consumed.
    if (depth + 1 > kMaxDepth) return Fail(ErrorHere(fmt::format("nesting deeper than {} levels", kMaxDepth)));
    ++pos_;  // '{'
    Entries map;
    if (auto err = Body(map, depth + 1, /*nested=*/true); !err.ok()) return Fail(err);
    // In nested mode Body succeeds only on a '}', so this steps over the closing brace.
    ++pos_;  // '}'
    return std::move(map).Build();
  }

  Result<Value> List(int depth) {
    if (depth + 1 > kMaxDepth) return Fail(ErrorHere(fmt::format("nesting deeper than {} levels", kMaxDepth)));
    ++pos_;  // '['
    std::vector<Value> items;
    while (true) {
      if (auto err = Skip(); !err.ok()) return Fail(err);
      if (AtEnd()) return Fail(ErrorHere("expected \"]\" before the end of the input"));
      if (Peek() == ']') {
        ++pos_;
        return Value::MakeList(std::move(items));
      }
      auto v = ParseValue(depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
      if (auto err = Skip(); !err.ok()) return Fail(err);
      // After a comma the loop skips blanks and may then find ']', which is what allows a trailing
      // comma. An empty list returns on the first pass.
      if (Peek() == ',') {
        ++pos_;
      } else if (Peek() != ']') {
        return Fail(ErrorHere("expected \",\" or \"]\" in a list"));
      }
    }
  }

  Result<Value> ParseValue(int depth) {
    char c = Peek();
    if (c == '"') {
      auto s = QuotedString();
      if (!s) return Fail(s.error());
      return Value::Text(std::move(*s));
    }
    if (c == '<' && Peek(1) == '<') return Heredoc();
    if (c == '[') return List(depth);
    if (c == '{') return Object(depth);
    // A leading '.', sign or digit commits to Number, so ".5" and "-3" are numbers and a bare "-"
    // fails there.
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return Number();
    if (IdentStart(c)) {
      size_t start = pos_;
      std::string word = Identifier();
      if (word == "true") return Value::Bool(true).WrittenAs(word);
      if (word == "false") return Value::Bool(false).WrittenAs(word);
      // The word itself is not shown: an unquoted value is often a key or
      // a password, and this error ends up in the journal.
      return Fail(ErrorAt(start, "a value that is not text must be a number, true, false, a list "
                                 "or an object (quote text values)"));
    }
    // Other characters, such as ',' or ']' where a value belongs, end up here.
    if (AtEnd()) return Fail(ErrorHere("expected a value before the end of the input"));
    return Fail(ErrorHere("expected a value"));
  }

  Result<Value> Number() {
    size_t start = pos_;
    if (Peek() == '-' || Peek() == '+') ++pos_;
    bool fractional = false;
    // Only the 0x form is scanned on its own. "0b101" and "0o17" stop after the 0 and are then
    // rejected as malformed, while "017" reaches ParseInteger and gives octal 15.
    if (Peek() == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      pos_ += 2;
      while (!AtEnd() && std::isxdigit(static_cast<unsigned char>(Peek()))) ++pos_;
    } else {
      while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      if (Peek() == '.') {
        fractional = true;
        ++pos_;
        while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      }
      if (Peek() == 'e' || Peek() == 'E') {
        fractional = true;
        ++pos_;
        if (Peek() == '-' || Peek() == '+') ++pos_;
        while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++pos_;
      }
    }
    std::string token(in_.substr(start, pos_ - start));
    // A number followed directly by an identifier character, such as 12ab, 1.2.3 or 0x1G, is
    // rejected rather than split in two.
    if (!AtEnd() && IdentChar(Peek())) return Fail(ErrorAt(start, "malformed number"));
    if (!fractional) {
      auto i = ParseInteger(token, true);
      if (!i) return Fail(ErrorAt(start, "number out of range"));
      return Value::Int(*i).WrittenAs(token);
    }
    char* end = nullptr;
    double d = std::strtod(token.c_str(), &end);
    // strtod must consume the whole token, so "1e" and "." stop short and are reported as
    // malformed.
    if (end != token.c_str() + token.size()) return Fail(ErrorAt(start, "malformed number"));
    return Value::Double(d).WrittenAs(token);
  }

  Result<std::string> QuotedString() {
    size_t start = pos_;
    ++pos_;  // '"'
    std::string out;
    while (true) {
      // A string cannot span lines, and errors about its end point at the opening quote.
      if (AtEnd() || Peek() == '\n') return Fail(ErrorAt(start, "unterminated string"));
      char c = in_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (AtEnd()) return Fail(ErrorAt(start, "unterminated string"));
      char e = in_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'u':
        case 'U': {
          int digits = e == 'u' ? 4 : 8;
          char32_t r = 0;
          // Exactly 4 or 8 hex digits are read, so a short escape fails at the first character
          // that is not a hex digit.
          for (int k = 0; k < digits; ++k) {
            int h = text::HexDigitValue(Peek());
            if (h < 0) return Fail(ErrorAt(pos_, "malformed unicode escape"));
            r = r * 16 + static_cast<char32_t>(h);
            ++pos_;
          }
          // Surrogate halves and values above 0x10FFFF are rejected. The error points back past
          // the digits and the two escape characters, at the backslash.
          if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
            return Fail(ErrorAt(pos_ - digits - 2, "escape is not a valid character"));
          }
          text::AppendRune(out, r);
          break;
        }
        default:
          // pos_ - 2 is the backslash, since both it and the escape letter have been consumed.
          return Fail(ErrorAt(pos_ - 2, "unknown escape"));
      }
    }
  }

  Result<Value> Heredoc() {
    size_t start = pos_;
    pos_ += 2;  // "<<"
    bool indented = Peek() == '-';
    if (indented) ++pos_;
    // The marker may hold '-' and '.' like any identifier, and "<<" or "<<-" with no identifier
    // after it fails.
    std::string marker = IdentStart(Peek()) ? Identifier() : "";
    if (marker.empty()) return Fail(ErrorAt(start, "heredoc needs a marker"));
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\r') ++pos_;
    // Only spaces, tabs and a carriage return may follow the marker on its line; the body starts
    // on the next line.
    if (Peek() != '\n') return Fail(ErrorHere("expected a line end after the heredoc marker"));
    ++pos_;
    std::vector<std::string_view> lines;
    while (true) {
      if (AtEnd()) return Fail(ErrorAt(start, fmt::format("heredoc not closed by {}", marker)));
      size_t end = in_.find('\n', pos_);
      if (end == std::string_view::npos) end = in_.size();
      std::string_view line = in_.substr(pos_, end - pos_);
      // A last line without a newline can still close the heredoc; if it does not, the next pass
      // finds the end of the input and fails.
      pos_ = end < in_.size() ? end + 1 : end;
      std::string_view bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
      size_t lead = bare.find_first_not_of(" \t");
      // A closing line must equal the marker once a trailing carriage return is dropped. The "-"
      // form also allows leading spaces and tabs, but trailing blanks never match.
      if (bare == marker || (indented && lead != std::string_view::npos && bare.substr(lead) == marker)) {
        break;
      }
      lines.push_back(line);
    }
    // indent is the shortest leading run of spaces and tabs over the lines that are not blank, and
    // npos means nothing is stripped. For example, "    a" and "      b" give 4 and the text "a\n
    // b\n".
    size_t indent = std::string_view::npos;
    if (indented) {
      for (auto line : lines) {
        size_t lead = line.find_first_not_of(" \t");
        if (lead != std::string_view::npos) indent = std::min(indent, lead);
      }
    }
    std::string out;
    for (auto line : lines) {
      // A blank line shorter than indent just becomes empty. Lines keep any carriage return, each
      // gets a newline, and a heredoc with no lines gives empty text.
      if (indent != std::string_view::npos) line.remove_prefix(std::min(indent, line.size()));
      out.append(line);
      out.push_back('\n');
    }
    return Value::Text(std::move(out));
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// Each call parses with a fresh parser whose position starts at 0.
Result<Value> ReadHcl(std::string_view bytes) { return HclParser(bytes).Document(); }

}  // namespace qcla::settings
