// Text generated from parts: the component's regular expression and its pattern string.
#include <initializer_list>
#include <string_view>

#include "url/pattern/code_points.h"
#include "url/pattern/parts.h"
#include "url/pattern/tokenizer.h"

namespace pellany::url::pattern {

namespace {

// Works byte by byte. The special characters are all ASCII, so the bytes of multi-byte UTF-8
// sequences never match and pass unchanged. Example: escape("a.b", ".") gives "a\.b".
std::string escape(std::string_view input, std::string_view specials) {
    std::string result;
    result.reserve(input.size());
    for (const char c : input) {
        if (specials.find(c) != std::string_view::npos) {
            result.push_back('\\');
        }
        result.push_back(c);
    }
    return result;
}

// https://urlpattern.spec.whatwg.org/#convert-a-modifier-to-a-string
std::string_view modifier_string(PartModifier modifier) {
    // None maps to the empty string, so callers can append the result without checking the
    // modifier.
    switch (modifier) {
        case PartModifier::None:
            return "";
        case PartModifier::Optional:
            return "?";
        case PartModifier::ZeroOrMore:
            return "*";
        case PartModifier::OneOrMore:
            return "+";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// Appends the pieces in order. Building the text with operator+ instead makes GCC 12
// report a false overlap (-Wrestrict) at -O3.
void append(std::string& out, std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        out += piece;
    }
}

bool starts_with_ascii_digit(std::string_view s) {
    return !s.empty() && s[0] >= '0' && s[0] <= '9';
}

bool starts_with_name_code_point(std::string_view s) {
    // The whole string is decoded although only its first code point is tested; an empty string
    // gives false.
    const std::u32string code_points = decode_utf8(s);
    return !code_points.empty() && is_valid_name_code_point(code_points[0], NamePosition::Rest);
}

}  // namespace

std::string escape_pattern_string(std::string_view input) {
    return escape(input, "+*?:{}()\\");
}

std::string escape_regexp_string(std::string_view input) {
    return escape(input, ".+*?^${}()[]|/\\");
}

std::string segment_wildcard_regexp(const ComponentOptions& options) {
    // Lazy one-or-more of anything but the delimiter; with "/" this is "[^\/]+?".
    return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

// https://urlpattern.spec.whatwg.org/#generate-a-regular-expression-and-name-list
RegexpAndNames generate_regexp(const std::vector<Part>& parts, const ComponentOptions& options) {
    // Names are pushed in the order their capturing groups open, so names[i] belongs to group i +
    // 1. Fixed text opens only non-capturing groups and adds no name.
    RegexpAndNames out;
    std::string& result = out.regexp;
    // The anchors at both ends make the expression match the whole component.
    result.push_back('^');
    for (const Part& part : parts) {
        const std::string_view modifier = modifier_string(part.modifier);
        // Step 3.1.
        if (part.type == PartType::FixedText) {
            if (part.modifier == PartModifier::None) {
                result += escape_regexp_string(part.value);
            } else {
                // Example: fixed text "a.b" with "?" gives "(?:a\.b)?".
                append(result, {"(?:", escape_regexp_string(part.value), ")", modifier});
            }
            continue;
        }
        // Steps 3.3-3.6.
        out.names.push_back(part.name);
        // Wildcard parts arrive with an empty value (the parser clears it), so their regexp is
        // written back here; Regexp parts keep their own text.
        std::string regexp_value = part.value;
        if (part.type == PartType::SegmentWildcard) {
            regexp_value = segment_wildcard_regexp(options);
        } else if (part.type == PartType::FullWildcard) {
            regexp_value = kFullWildcardRegexp;
        }
        // With "*" or "+" the capturing group must enclose the repetition so the repeated text is
        // captured once as a whole.
        const bool simple_modifier =
            part.modifier == PartModifier::None || part.modifier == PartModifier::Optional;
        // Step 3.7.
        if (part.prefix.empty() && part.suffix.empty()) {
            if (simple_modifier) {
                append(result, {"(", regexp_value, ")", modifier});
            } else {
                // Example: an unprefixed segment wildcard with "+" in pathname options gives
                // "((?:[^\/]+?)+)".
                append(result, {"((?:", regexp_value, ")", modifier, ")"});
            }
            continue;
        }
        const std::string prefix = escape_regexp_string(part.prefix);
        const std::string suffix = escape_regexp_string(part.suffix);
        // Step 3.8.
        if (simple_modifier) {
            // Example: ":id?" with prefix "/" in pathname options gives "(?:\/([^\/]+?))?".
            append(result, {"(?:", prefix, "(", regexp_value, ")", suffix, ")", modifier});
            continue;
        }
        // Steps 3.11-3.12: a repeated group with a prefix or suffix repeats them between
        // the repetitions but captures everything as one group.
        append(result, {"(?:", prefix, "((?:", regexp_value, ")(?:", suffix, prefix,
                        "(?:", regexp_value, "))*)", suffix, ")"});
        // Only "*" makes the whole group optional; "+" leaves it required. Example: ":id+" with
        // prefix "/" gives "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))".
        if (part.modifier == PartModifier::ZeroOrMore) {
            result += "?";
        }
    }
    result += "$";
    return out;
}

// https://urlpattern.spec.whatwg.org/#generate-a-pattern-string
std::string generate_pattern_string(const std::vector<Part>& parts,
                                    const ComponentOptions& options) {
    std::string result;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        // Steps 3.1-3.3.
        const Part& part = parts[index];
        const Part* previous = index > 0 ? &parts[index - 1] : nullptr;
        // Both neighbours are null at the ends of the list.
        const Part* next = index + 1 < parts.size() ? &parts[index + 1] : nullptr;
        const std::string_view modifier = modifier_string(part.modifier);
        // Step 3.4.
        if (part.type == PartType::FixedText) {
            if (part.modifier == PartModifier::None) {
                result += escape_pattern_string(part.value);
            } else {
                // Fixed text with a modifier is braced so the modifier covers all of it: "a" with
                // "?" gives "{a}?".
                append(result, {"{", escape_pattern_string(part.value), "}", modifier});
            }
            continue;
        }
        // Steps 3.5-3.6.
        const bool custom_name = !starts_with_ascii_digit(part.name);
        // The parser names unnamed parts with decimal numbers, so a name starting with a digit is
        // treated as unnamed and not written. Braces are needed for a suffix or for a prefix that
        // differs from the options' prefix, such as "-" in a pathname.
        bool needs_grouping =
            !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
        // Step 3.7: a following name character would read as part of this name.
        if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
            part.modifier == PartModifier::None && next != nullptr && next->prefix.empty() &&
            next->suffix.empty()) {
            // Example: ":id" followed by fixed text "x" would read back as ":idx". Followed by an
            // unnamed part, its "(...)" or "*" would read back as this part's regexp or modifier.
            if (next->type == PartType::FixedText) {
                needs_grouping = starts_with_name_code_point(next->value);
            } else {
                needs_grouping = starts_with_ascii_digit(next->name);
            }
        }
        // Step 3.8: a preceding prefix character would read as this part's prefix.
        if (!needs_grouping && part.prefix.empty() && previous != nullptr &&
            previous->type == PartType::FixedText && !options.prefix.empty() &&
            previous->value.ends_with(options.prefix)) {
            // Example: after fixed text "/foo/" in a pathname, a prefix-less ":id" would read back
            // with "/" taken as its prefix.
            needs_grouping = true;
        }
        // Steps 3.10-3.19.
        if (needs_grouping) {
            result += "{";
        }
        result += escape_pattern_string(part.prefix);
        if (custom_name) {
            append(result, {":", part.name});
        }
        if (part.type == PartType::Regexp) {
            // The regexp text is written as stored, inside parentheses.
            append(result, {"(", part.value, ")"});
        } else if (part.type == PartType::SegmentWildcard && !custom_name) {
            // A named segment wildcard is written as ":name" alone; an unnamed one has no short
            // form, so its regexp is spelled out.
            append(result, {"(", segment_wildcard_regexp(options), ")"});
        } else if (part.type == PartType::FullWildcard) {
            if (!custom_name && (previous == nullptr || previous->type == PartType::FixedText ||
                                 previous->modifier != PartModifier::None || needs_grouping ||
                                 !part.prefix.empty())) {
                result += "*";
            } else {
                append(result, {"(", kFullWildcardRegexp, ")"});
            }
        }
        if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
            starts_with_name_code_point(part.suffix)) {
            // The suffix escape leaves letters alone, so an extra backslash keeps a suffix such as
            // "x" out of the name: ":id" with suffix "x" gives "{:id\x}".
            result += "\\";
        }
        result += escape_pattern_string(part.suffix);
        if (needs_grouping) {
            result += "}";
        }
        // The modifier follows the closing brace, so it applies to the whole group.
        result += modifier;
    }
    return result;
}

}  // namespace pellany::url::pattern
