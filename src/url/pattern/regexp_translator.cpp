#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

#include "url/pattern/code_points.h"
#include "url/pattern/ecma_regexp.h"
#include "url/pattern/tokenizer.h"

namespace pellany::url::pattern {

namespace {

// Groups and classes nest at most this deep; deeper input is refused rather than
// recursed into.
constexpr std::size_t kMaxNesting = 200;

constexpr char32_t kEnd = 0xFFFFFFFF;

// ECMAScript's classes are ASCII-only (\d, \w) or a fixed list (\s); ICU's are Unicode
// classes by default, so they are spelled out.
constexpr std::string_view kDigit = "[0-9]";
constexpr std::string_view kNotDigit = "[^0-9]";
constexpr std::string_view kWord = "[A-Za-z0-9_]";
constexpr std::string_view kNotWord = "[^A-Za-z0-9_]";
constexpr std::string_view kSpace =
    "[\\x{9}-\\x{D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}]";
constexpr std::string_view kNotSpace =
    "[^\\x{9}-\\x{D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    "\\x{205F}\\x{3000}\\x{FEFF}]";
// ECMAScript's "." excludes four line terminators; ICU's excludes three more.
constexpr std::string_view kDot = "[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";
// ICU cannot write an empty class ("[]") or its complement ("[^]").
constexpr std::string_view kAnything = "[\\x{0}-\\x{10FFFF}]";
constexpr std::string_view kNothing = "[^\\x{0}-\\x{10FFFF}]";
// ECMAScript's word boundary uses its ASCII word characters; ICU's \b uses Unicode's.
constexpr std::string_view kWordBoundary =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
constexpr std::string_view kNotWordBoundary =
    "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool is_hex_digit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

std::uint32_t hex_value(char32_t c) {
    if (c <= U'9') {
        return c - U'0';
    }
    return (c | 0x20) - U'a' + 10;
}

bool is_syntax_character(char32_t c) {
    return std::u32string_view(U"^$\\.*+?()[]{}|").find(c) != std::u32string_view::npos;
}

// Every literal leaves as a hexadecimal escape unless it is a letter or digit, so no
// character can take on a meaning in ICU that it did not have in ECMAScript.
std::string literal(char32_t c) {
    if (is_ascii_alnum(c)) {
        return std::string(1, static_cast<char>(c));
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    return buffer;
}

// Groups are numbered only once the whole pattern is translated, because the guard of
// a quantifier inserts a hidden group before groups already written. Until then, group
// openings and back references are markers, which cannot clash with translated text:
// that is printable ASCII only.
enum class GroupKind : char { Visible = 'V', Hidden = 'H' };
constexpr char kOpenStart = '\x01';
constexpr char kOpenEnd = '\x02';
constexpr char kReferenceStart = '\x03';
constexpr char kReferenceEnd = '\x04';

std::string group_open(GroupKind kind, std::size_t id) {
    return kOpenStart + std::string(1, static_cast<char>(kind)) + std::to_string(id) + kOpenEnd;
}

std::string group_reference(GroupKind kind, std::size_t id) {
    return kReferenceStart + std::string(1, static_cast<char>(kind)) + std::to_string(id) +
           kReferenceEnd;
}

// Replaces the markers with ICU's numbered groups and references; the numbers of the
// visible groups, in order, tell which ICU groups are the pattern's own.
IcuPattern resolve_groups(const std::string& marked) {
    std::map<std::string, std::size_t> numbers;
    IcuPattern result;
    std::size_t next = 0;
    for (std::size_t i = marked.find(kOpenStart); i != std::string::npos;
         i = marked.find(kOpenStart, i + 1)) {
        const std::string key = marked.substr(i + 1, marked.find(kOpenEnd, i) - i - 1);
        numbers[key] = ++next;
        if (key[0] == static_cast<char>(GroupKind::Visible)) {
            result.groups.push_back(static_cast<std::int32_t>(next));
        }
    }
    for (std::size_t i = 0; i < marked.size(); ++i) {
        const char c = marked[i];
        if (c != kOpenStart && c != kReferenceStart) {
            result.source.push_back(c);
            continue;
        }
        const std::size_t end = marked.find(c == kOpenStart ? kOpenEnd : kReferenceEnd, i);
        if (c == kOpenStart) {
            result.source += "(";
        } else {
            // Parenthesized so that a digit written after it stays a literal.
            result.source +=
                "(?:\\" + std::to_string(numbers[marked.substr(i + 1, end - i - 1)]) + ")";
        }
        i = end;
    }
    return result;
}

enum class EscapeContext { Atom, Class };

struct SetOperand {
    std::string icu;
    std::optional<char32_t> single;
};

// A recursive-descent reader of the ECMAScript pattern grammar with the "v" flag
// (https://tc39.es/ecma262/#sec-patterns), writing the ICU equivalent as it goes.
// Differences from ICU that need rewriting, besides the classes above:
// - "$" matches only at the very end in ECMAScript; ICU's also matches before a final
//   line terminator, so it becomes "\z".
// - Named groups become plain groups (ICU allows only ASCII names; the numbering is the
//   same) and "\k<name>" becomes a numbered back reference.
// - "\v" is a vertical tab, "\0" is NUL and "\u{...}" is a code point; in ICU the first is
//   a class, the second an octal escape, the third is written "\x{...}".
// - Class set operations ("&&", "--", nested classes) exist in both, but ICU needs a set
//   on each side of an operator, so single characters are wrapped.
// - "\q{...}" (strings in a class) has no ICU form; only single code points are taken.
// Constructs that ICU accepts but ECMAScript refuses (possessive quantifiers, "\H",
// "(?i)", "(?#...)", identity escapes of letters, lone "]" or "}") are errors here.
// Known difference left alone: a back reference to a group that has not taken part
// matches the empty string in ECMAScript and fails in ICU.
class Translator {
  public:
    explicit Translator(std::u32string_view source) : m_source(source) {}

    std::expected<IcuPattern, PatternError> run() {
        scan_groups();
        if (m_error.empty() && disjunction() && !at_end()) {
            fail("unmatched ')'");
        }
        if (!m_error.empty()) {
            return std::unexpected(PatternError{"invalid regular expression: " + m_error});
        }
        return resolve_groups(m_out);
    }

  private:
    bool fail(std::string_view reason) {
        if (m_error.empty()) {
            m_error = reason;
        }
        return false;
    }

    bool at_end() const { return m_pos >= m_source.size(); }

    // At a backslash's next character: whether the escape is a back reference.
    bool is_back_reference() const { return (peek() >= U'1' && peek() <= U'9') || peek() == U'k'; }
    char32_t peek(std::size_t ahead = 0) const {
        return m_pos + ahead < m_source.size() ? m_source[m_pos + ahead] : kEnd;
    }
    bool eat(char32_t c) {
        if (peek() != c) {
            return false;
        }
        ++m_pos;
        return true;
    }
    bool starts_with(std::u32string_view s) const {
        return m_source.substr(std::min(m_pos, m_source.size())).starts_with(s);
    }

    // Counts the capturing groups and records their names before translating, because a
    // back reference may point forward.
    void scan_groups() {
        std::size_t class_depth = 0;
        for (std::size_t i = 0; i < m_source.size(); ++i) {
            const char32_t c = m_source[i];
            if (c == U'\\') {
                ++i;
            } else if (class_depth > 0) {
                if (c == U'[') {
                    ++class_depth;
                } else if (c == U']') {
                    --class_depth;
                }
            } else if (c == U'[') {
                class_depth = 1;
            } else if (c == U'(') {
                const std::u32string_view rest = m_source.substr(i + 1);
                if (!rest.starts_with(U"?")) {
                    m_group_names.emplace_back();
                } else if (rest.starts_with(U"?<") && !rest.starts_with(U"?<=") &&
                           !rest.starts_with(U"?<!")) {
                    const std::size_t close = rest.find(U'>');
                    std::u32string name(rest.substr(2, close == rest.npos ? 0 : close - 2));
                    if (!name.empty() && std::ranges::count(m_group_names, name) > 0) {
                        fail("duplicate group name");
                    }
                    m_group_names.push_back(std::move(name));
                }
            }
        }
    }

    // Each of these leaves in `m_nullable` whether what it read can match the empty
    // string; the quantifier guard below is needed only for atoms that can.
    bool disjunction() {
        if (++m_depth > kMaxNesting) {
            return fail("nested too deeply");
        }
        bool ok = alternative();
        bool nullable = m_nullable;
        while (ok && eat(U'|')) {
            m_out += '|';
            ok = alternative();
            nullable = nullable || m_nullable;
        }
        --m_depth;
        m_nullable = nullable;
        return ok;
    }

    bool alternative() {
        bool nullable = true;
        while (!at_end() && peek() != U'|' && peek() != U')') {
            if (!term()) {
                return false;
            }
            nullable = nullable && m_nullable;
        }
        m_nullable = nullable;
        return true;
    }

    bool term() {
        const char32_t c = peek();
        const std::size_t start = m_out.size();
        m_nullable = true;
        switch (c) {
            case U'^':
                ++m_pos;
                m_out += '^';
                return true;
            case U'$':
                ++m_pos;
                m_out += "\\z";
                return true;
            case U'\\':
                if (peek(1) == U'b' || peek(1) == U'B') {
                    m_out += peek(1) == U'b' ? kWordBoundary : kNotWordBoundary;
                    m_pos += 2;
                    return true;
                }
                ++m_pos;
                m_nullable = is_back_reference();
                return atom_escape() && quantifier(start);
            case U'(':
                if (starts_with(U"(?=") || starts_with(U"(?!")) {
                    return lookaround(3);
                }
                if (starts_with(U"(?<=") || starts_with(U"(?<!")) {
                    return lookaround(4);
                }
                return group() && quantifier(start);
            case U'.':
                ++m_pos;
                m_out += kDot;
                m_nullable = false;
                return quantifier(start);
            case U'[': {
                std::string set;
                if (!character_class(set)) {
                    return false;
                }
                m_out += set;
                m_nullable = false;
                return quantifier(start);
            }
            case U'*':
            case U'+':
            case U'?':
            case U'{':
                return fail("nothing to repeat");
            case U'}':
            case U']':
                return fail("lone bracket");
            default:
                ++m_pos;
                m_out += literal(c);
                m_nullable = false;
                return quantifier(start);
        }
    }

    // Lookarounds take no quantifier under the "u" and "v" flags.
    bool lookaround(std::size_t opener_length) {
        m_out += encode_utf8(m_source.substr(m_pos, opener_length));
        m_pos += opener_length;
        if (!disjunction()) {
            return false;
        }
        if (!eat(U')')) {
            return fail("unterminated group");
        }
        m_out += ')';
        m_nullable = true;
        return true;
    }

    bool group() {
        ++m_pos;
        if (eat(U'?')) {
            if (eat(U':')) {
                m_out += "(?:";
            } else if (eat(U'<')) {
                if (!group_name()) {
                    return false;
                }
                m_out += group_open(GroupKind::Visible, ++m_groups_opened);
            } else {
                return fail("invalid group");
            }
        } else {
            m_out += group_open(GroupKind::Visible, ++m_groups_opened);
        }
        if (!disjunction()) {
            return false;
        }
        if (!eat(U')')) {
            return fail("unterminated group");
        }
        m_out += ')';
        return true;
    }

    // Reads "name>" and returns the name in `out`.
    bool group_name(std::u32string* out = nullptr) {
        std::u32string name;
        while (!at_end() && peek() != U'>') {
            const auto position = name.empty() ? NamePosition::First : NamePosition::Rest;
            if (!is_valid_name_code_point(peek(), position)) {
                return fail("invalid group name");
            }
            name.push_back(peek());
            ++m_pos;
        }
        if (name.empty() || !eat(U'>')) {
            return fail("invalid group name");
        }
        if (out != nullptr) {
            *out = std::move(name);
        }
        return true;
    }

    std::optional<std::string> digits() {
        std::string result;
        while (peek() >= U'0' && peek() <= U'9') {
            result.push_back(static_cast<char>(peek()));
            ++m_pos;
        }
        if (result.empty()) {
            return std::nullopt;
        }
        return result;
    }

    static bool less_than(std::string a, std::string b) {
        const auto strip = [](std::string& s) {
            s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
        };
        strip(a);
        strip(b);
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }

    // Reads a quantifier after the atom written from `atom_start` on. ECMAScript refuses
    // an iteration that matches the empty string once the minimum count is reached, so
    // "(a*)?" on "" leaves the group undefined; ICU accepts it. For a minimum of zero
    // the atom is guarded: a hidden group captures the rest of the input before the
    // iteration, and the iteration fails if the same rest still follows it. Iterations
    // beyond a minimum above zero are left as ICU runs them.
    bool quantifier(std::size_t atom_start) {
        const char32_t c = peek();
        std::string text;
        bool min_zero = false;
        if (c == U'*' || c == U'+' || c == U'?') {
            ++m_pos;
            text = std::string(1, static_cast<char>(c));
            min_zero = c != U'+';
        } else if (c == U'{') {
            ++m_pos;
            const auto low = digits();
            if (!low) {
                return fail("incomplete quantifier");
            }
            text = "{" + *low;
            min_zero = low->find_first_not_of('0') == std::string::npos;
            if (eat(U',')) {
                text += ',';
                if (const auto high = digits()) {
                    if (less_than(*high, *low)) {
                        return fail("numbers out of order in a quantifier");
                    }
                    text += *high;
                }
            }
            if (!eat(U'}')) {
                return fail("incomplete quantifier");
            }
            text += "}";
        } else {
            return true;
        }
        if (eat(U'?')) {
            text += '?';
        }
        if (min_zero && m_nullable) {
            const std::size_t id = ++m_hidden_groups;
            m_out.insert(atom_start, "(?:(?=" + group_open(GroupKind::Hidden, id) +
                                         std::string(kAnything) + "*))");
            m_out += "(?!" + group_reference(GroupKind::Hidden, id) + "))";
        }
        m_out += text;
        m_nullable = m_nullable || min_zero;
        return true;
    }

    static std::optional<std::string_view> class_escape(char32_t c) {
        switch (c) {
            case U'd':
                return kDigit;
            case U'D':
                return kNotDigit;
            case U'w':
                return kWord;
            case U'W':
                return kNotWord;
            case U's':
                return kSpace;
            case U'S':
                return kNotSpace;
            default:
                return std::nullopt;
        }
    }

    // After "\p" or "\P": "{Name}" or "{Name=Value}", passed to ICU, which knows the same
    // property names and refuses unknown ones.
    bool property(char32_t letter, std::string& out) {
        ++m_pos;
        if (!eat(U'{')) {
            return fail("invalid property name");
        }
        std::string name;
        while (!at_end() && peek() != U'}') {
            const char32_t c = peek();
            if (!is_ascii_alnum(c) && c != U'_' && c != U'=') {
                return fail("invalid property name");
            }
            name.push_back(static_cast<char>(c));
            ++m_pos;
        }
        if (name.empty() || !eat(U'}')) {
            return fail("invalid property name");
        }
        out = std::string(letter == U'P' ? "\\P{" : "\\p{") + name + "}";
        return true;
    }

    // After a backslash outside a class.
    bool atom_escape() {
        const char32_t c = peek();
        if (at_end()) {
            return fail("\\ at end of pattern");
        }
        if (const auto set = class_escape(c)) {
            ++m_pos;
            m_out += *set;
            return true;
        }
        if (c == U'p' || c == U'P') {
            std::string set;
            if (!property(c, set)) {
                return false;
            }
            m_out += set;
            return true;
        }
        if (c == U'k') {
            ++m_pos;
            std::u32string name;
            if (!eat(U'<') || !group_name(&name)) {
                return fail("invalid named reference");
            }
            const auto found = std::ranges::find(m_group_names, name);
            if (found == m_group_names.end()) {
                return fail("invalid named reference");
            }
            m_out += group_reference(GroupKind::Visible,
                                     static_cast<std::size_t>(found - m_group_names.begin() + 1));
            return true;
        }
        if (c >= U'1' && c <= U'9') {
            const std::string number = *digits();
            if (less_than(std::to_string(m_group_names.size()), number)) {
                return fail("invalid back reference");
            }
            m_out += group_reference(GroupKind::Visible, std::stoul(number));
            return true;
        }
        char32_t cp = 0;
        if (!character_escape(EscapeContext::Atom, cp)) {
            return false;
        }
        m_out += literal(cp);
        return true;
    }

    bool hex_digits(std::size_t count, std::uint32_t& value) {
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_hex_digit(peek())) {
                return false;
            }
            value = value * 16 + hex_value(peek());
            ++m_pos;
        }
        return true;
    }

    // After "\u": "{hex}" or four hex digits, where a surrogate pair written as two
    // escapes stands for one code point.
    bool unicode_escape(char32_t& out) {
        std::uint32_t value = 0;
        if (eat(U'{')) {
            bool any = false;
            while (is_hex_digit(peek())) {
                value = value * 16 + hex_value(peek());
                if (value > 0x10FFFF) {
                    return fail("invalid Unicode escape");
                }
                any = true;
                ++m_pos;
            }
            if (!any || !eat(U'}')) {
                return fail("invalid Unicode escape");
            }
            out = value;
            return true;
        }
        if (!hex_digits(4, value)) {
            return fail("invalid Unicode escape");
        }
        if (value >= 0xD800 && value <= 0xDBFF && starts_with(U"\\u")) {
            const std::size_t saved = m_pos;
            m_pos += 2;
            std::uint32_t trail = 0;
            if (hex_digits(4, trail) && trail >= 0xDC00 && trail <= 0xDFFF) {
                value = 0x10000 + ((value - 0xD800) << 10) + (trail - 0xDC00);
            } else {
                m_pos = saved;
            }
        }
        out = value;
        return true;
    }

    // https://tc39.es/ecma262/#prod-CharacterEscape with the "u"/"v" flags' identity
    // escapes (syntax characters and "/"; inside a class also the reserved punctuators).
    bool character_escape(EscapeContext context, char32_t& out) {
        const char32_t c = peek();
        ++m_pos;
        switch (c) {
            case U'f':
                out = 0x0C;
                return true;
            case U'n':
                out = 0x0A;
                return true;
            case U'r':
                out = 0x0D;
                return true;
            case U't':
                out = 0x09;
                return true;
            case U'v':
                out = 0x0B;
                return true;
            case U'c': {
                const char32_t letter = peek();
                if (!((letter >= U'a' && letter <= U'z') || (letter >= U'A' && letter <= U'Z'))) {
                    return fail("invalid control escape");
                }
                ++m_pos;
                out = letter % 32;
                return true;
            }
            case U'0':
                if (peek() >= U'0' && peek() <= U'9') {
                    return fail("invalid decimal escape");
                }
                out = 0;
                return true;
            case U'x': {
                std::uint32_t value = 0;
                if (!hex_digits(2, value)) {
                    return fail("invalid hexadecimal escape");
                }
                out = value;
                return true;
            }
            case U'u':
                return unicode_escape(out);
            default:
                break;
        }
        if (is_syntax_character(c) || c == U'/' ||
            (context == EscapeContext::Class &&
             std::u32string_view(U"&-!#%,:;<=>@`~").find(c) != std::u32string_view::npos)) {
            out = c;
            return true;
        }
        return fail("invalid escape");
    }

    // After "[": a class in the "v" flag's grammar, written out as one ICU set.
    bool character_class(std::string& out) {
        ++m_pos;
        if (++m_depth > kMaxNesting) {
            return fail("nested too deeply");
        }
        const bool negated = eat(U'^');
        std::string body;
        if (!class_contents(body)) {
            return false;
        }
        if (!eat(U']')) {
            return fail("unterminated character class");
        }
        --m_depth;
        if (body.empty()) {
            out = negated ? kAnything : kNothing;
        } else {
            out = std::string(negated ? "[^" : "[") + body + "]";
        }
        return true;
    }

    static std::string as_set(const SetOperand& operand) {
        return operand.single ? "[" + operand.icu + "]" : operand.icu;
    }

    bool class_contents(std::string& body) {
        if (peek() == U']') {
            return true;
        }
        SetOperand operand;
        if (!class_operand(operand)) {
            return false;
        }
        // An intersection or a subtraction: one operator throughout.
        if (starts_with(U"&&") || starts_with(U"--")) {
            const std::u32string_view op = starts_with(U"&&") ? U"&&" : U"--";
            body = as_set(operand);
            while (starts_with(op)) {
                m_pos += 2;
                if (op == U"&&" && peek() == U'&') {
                    return fail("invalid set operation");
                }
                SetOperand next;
                if (!class_operand(next)) {
                    return false;
                }
                body += encode_utf8(op) + as_set(next);
            }
            if (peek() != U']') {
                return fail("invalid set operation");
            }
            return true;
        }
        // A union of characters, ranges and nested classes.
        while (true) {
            if (operand.single && peek() == U'-') {
                ++m_pos;
                SetOperand high;
                if (!class_operand(high)) {
                    return false;
                }
                if (!high.single || *high.single < *operand.single) {
                    return fail("invalid range in a character class");
                }
                body += operand.icu + "-" + high.icu;
            } else {
                body += operand.icu;
            }
            if (at_end() || peek() == U']') {
                return true;
            }
            if (starts_with(U"&&")) {
                return fail("invalid set operation");
            }
            if (!class_operand(operand)) {
                return false;
            }
        }
    }

    static SetOperand single(char32_t c) { return SetOperand{literal(c), c}; }

    bool class_operand(SetOperand& out) {
        if (at_end()) {
            return fail("unterminated character class");
        }
        const char32_t c = peek();
        if (c == U'[') {
            std::string nested;
            if (!character_class(nested)) {
                return false;
            }
            out = SetOperand{std::move(nested), std::nullopt};
            return true;
        }
        if (c == U'\\') {
            ++m_pos;
            const char32_t d = peek();
            if (const auto set = class_escape(d)) {
                ++m_pos;
                out = SetOperand{std::string(*set), std::nullopt};
                return true;
            }
            if (d == U'p' || d == U'P') {
                out.single.reset();
                return property(d, out.icu);
            }
            if (d == U'q') {
                ++m_pos;
                return class_strings(out);
            }
            if (d == U'b') {
                ++m_pos;
                out = single(0x08);
                return true;
            }
            char32_t cp = 0;
            if (!character_escape(EscapeContext::Class, cp)) {
                return false;
            }
            out = single(cp);
            return true;
        }
        if (std::u32string_view(U"()[]{}/-\\|").find(c) != std::u32string_view::npos) {
            return fail("unescaped syntax character in a character class");
        }
        if (std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(c) != std::u32string_view::npos &&
            peek(1) == c) {
            return fail("reserved double punctuator in a character class");
        }
        ++m_pos;
        out = single(c);
        return true;
    }

    // After "\q": "{a|b|...}". ICU sets hold no strings, so every alternative must be a
    // single code point.
    bool class_strings(SetOperand& out) {
        if (!eat(U'{')) {
            return fail("invalid class string disjunction");
        }
        std::string members;
        std::size_t count = 0;
        char32_t last = 0;
        while (true) {
            std::size_t length = 0;
            while (!at_end() && peek() != U'|' && peek() != U'}') {
                char32_t cp = peek();
                if (cp == U'\\') {
                    ++m_pos;
                    if (eat(U'b')) {
                        cp = 0x08;
                    } else if (!character_escape(EscapeContext::Class, cp)) {
                        return false;
                    }
                } else {
                    ++m_pos;
                }
                last = cp;
                ++length;
            }
            if (length != 1) {
                return fail("strings in a character class are not supported");
            }
            members += literal(last);
            ++count;
            if (eat(U'}')) {
                break;
            }
            if (!eat(U'|')) {
                return fail("unterminated class string disjunction");
            }
        }
        out = count == 1 ? single(last) : SetOperand{"[" + members + "]", std::nullopt};
        return true;
    }

    std::u32string_view m_source;
    std::size_t m_pos = 0;
    std::size_t m_groups_opened = 0;
    std::size_t m_hidden_groups = 0;
    bool m_nullable = true;
    std::size_t m_depth = 0;
    std::vector<std::u32string> m_group_names;
    std::string m_out;
    std::string m_error;
};

}  // namespace

std::expected<IcuPattern, PatternError> translate_to_icu(std::string_view ecma) {
    const std::u32string source = decode_utf8(ecma);
    return Translator(source).run();
}

}  // namespace pellany::url::pattern
