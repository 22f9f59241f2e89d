// SPDX-License-Identifier: Apache-2.0
#include "json_value.h"

#include <cstdlib>
#include <cstring>

namespace edof_cli {

namespace {

// Nesting deeper than this is no file of ours.
constexpr int kDeepest = 64;

// Recursive-descent reader that moves one position, at_, forward through the text. Value looks at
// the next character, chooses the kind and calls itself for members and items. A failure goes up
// through the levels as false, while where_ keeps its message for Whole to hand over. The text is
// held by reference and must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  bool Whole(JsonValue* value, std::string* error) {
    if (!Value(value, 0) || (Skip(), at_ != text_.size() && Fail("extra text")))
      return *error = where_, false;
    return true;
  }

 private:
  bool Fail(const std::string& why) {
    if (where_.empty()) {
      int line = 1;
      for (size_t i = 0; i < at_ && i < text_.size(); ++i)
        line += text_[i] == '\n';
      where_ = "line " + std::to_string(line) + ": " + why;
    }
    return false;
  }

  void Skip() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) &&
           text_[at_] != '\0')
      ++at_;
  }

  bool Take(char c) {
    Skip();
    if (at_ < text_.size() && text_[at_] == c) return ++at_, true;
    return false;
  }

  bool Word(const char* word) {
    const size_t n = std::strlen(word);
    // compare stops at the end of the text, so a cut-off "tru" is merely unequal. It throws if at_
    // is past the end, which Value rules out beforehand.
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }

  // Appends to *out without clearing it.
  bool String(std::string* out) {
    if (!Take('"')) return Fail("expected a string");
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\\') {
        // A backslash as the last character ends up as an unterminated string below.
        if (at_ >= text_.size()) break;
        const char e = text_[at_++];
        const char* plain = std::strchr("\"\\/bfnrt", e);
        if (e == 'u' && at_ + 4 <= text_.size()) {
          const unsigned long code =
              std::strtoul(text_.substr(at_, 4).c_str(), nullptr, 16);
          at_ += 4;
          if (code < 0x80) {
            c = static_cast<char>(code);
          } else {  // UTF-8 of a code point of the basic plane
            if (code >= 0x800) {
              *out += static_cast<char>(0xE0 | (code >> 12));
              *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            } else {
              *out += static_cast<char>(0xC0 | (code >> 6));
            }
            c = static_cast<char>(0x80 | (code & 0x3F));
          }
        } else if (plain != nullptr && e != '\0') {
          // Both lists run in the same order: 'n' is at index 5 of the names, and index 5 here is
          // the newline.
          c = "\"\\/\b\f\n\r\t"[plain - "\"\\/bfnrt"];
        } else {
          return Fail("bad escape in a string");
        }
      }
      *out += c;
    }
    if (at_ >= text_.size()) return Fail("unterminated string");
    ++at_;
    return true;
  }

  bool Value(JsonValue* v, int depth) {
    // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 arrays inside
    // one another pass and the 66th is refused.
    if (depth > kDeepest) return Fail("nested too deeply");
    Skip();
    if (at_ >= text_.size()) return Fail("unexpected end");
    const char c = text_[at_];
    if (c == '{') {
      v->kind = JsonValue::kObject;
      ++at_;
      // Empty objects are settled here because the loop demands a name each time round, which also
      // refuses a comma before the brace.
      if (Take('}')) return true;
      do {
        std::string name;
        if (!String(&name)) return false;
        if (!Take(':')) return Fail("expected ':'");
        if (!Value(&v->members[name], depth + 1)) return false;
      } while (Take(','));
      return Take('}') || Fail("expected ',' or '}'");
    }
    if (c == '[') {
      v->kind = JsonValue::kArray;
      ++at_;
      if (Take(']')) return true;
      do {
        v->items.emplace_back();
        if (!Value(&v->items.back(), depth + 1)) return false;
      } while (Take(','));
      return Take(']') || Fail("expected ',' or ']'");
    }
    if (c == '"') return v->kind = JsonValue::kString, String(&v->text);
    // The assignment's own value, true, is what gets returned.
    if (Word("true")) return v->kind = JsonValue::kBool, v->boolean = true;
    if (Word("false")) return v->kind = JsonValue::kBool, true;
    if (Word("null")) return true;
    if (c == '-' || (c >= '0' && c <= '9')) {
      char* end = nullptr;
      v->number = std::strtod(text_.c_str() + at_, &end);
      at_ = static_cast<size_t>(end - text_.c_str());
      v->kind = JsonValue::kNumber;
      return true;
    }
    return Fail("unexpected character");
  }

  const std::string& text_;
  size_t at_ = 0;
  std::string where_;
};

}  // namespace

// Values of other kinds have no members, so they give null as well.
const JsonValue* JsonValue::Member(const std::string& name) const {
  const auto found = members.find(name);
  return found == members.end() ? nullptr : &found->second;
}

// Starts from a blank value, since strings and arrays are appended to, and false and null rely on
// the defaults. After a failure *value holds what was read so far.
bool ParseJson(const std::string& text, JsonValue* value, std::string* error) {
  *value = JsonValue();
  return Parser(text).Whole(value, error);
}

}  // namespace edof_cli
