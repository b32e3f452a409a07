// Hosts: the host parser with its IPv4, IPv6 and opaque-host parsers, domain to ASCII
// through ICU's UTS #46 implementation, and the host serializer.
#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "url/internal.h"
#include "url/url.h"

namespace pellany::url {
namespace {

using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

using Ipv6Address = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#forbidden-host-code-point
[[nodiscard]] bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
[[nodiscard]] bool is_forbidden_domain_code_point(char c) {
    const auto b = static_cast<unsigned char>(c);
    // On top of the host set this adds C0 controls, '%' and DEL; bytes of 0x80 and above pass, and
    // the host parser applies this only to the output of domain_to_ascii.
    return is_forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

[[nodiscard]] std::unexpected<ParseFailure> fail(const char* reason) {
    return std::unexpected(ParseFailure{reason});
}

// https://url.spec.whatwg.org/#ipv4-number-parser. Values that do not fit in 32 bits
// are all as good as each other (the caller rejects them), so the result saturates
// instead of overflowing.
[[nodiscard]] std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    // 1.
    if (input.empty()) {
        return std::nullopt;
    }
    // 2.-4.
    unsigned radix = 10;
    // "0x" or "0X" selects hexadecimal, and any other leading '0' with more characters after it
    // selects octal; a lone "0" stays decimal, so "010" is eight and "0" is zero.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    // 5.
    if (input.empty()) {
        // Only a bare prefix gets here: "0x" parses as zero.
        return 0;
    }
    // 6.-7.
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
    // Capping at 2^40 keeps value * radix + digit at most 2^44 + 15, far below 2^64, while any
    // capped value still exceeds every 32-bit limit the caller checks.
    std::uint64_t value = 0;
    for (const char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(detail::hex_value(c));
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kSaturated) {
            value = kSaturated;
        }
    }
    return value;
}

// Always returns at least one part: "" gives one empty part, "a..b" gives "a", "", "b", and a
// trailing dot gives a trailing empty part.
[[nodiscard]] std::vector<std::string_view> split_on_dots(std::string_view input) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
[[nodiscard]] bool ends_in_a_number(std::string_view input) {
    // 1.-2.
    std::vector<std::string_view> parts = split_on_dots(input);
    // A trailing dot is ignored ("1.2." checks "2"), but an input that is only empty, with no
    // dots, never ends in a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    // 3.-4.
    const std::string_view last = parts.back();
    // An empty last part, as in "a..", is not all digits and then fails the number parse as well,
    // so it does not end in a number.
    bool all_digits = !last.empty();
    for (const char c : last) {
        all_digits = all_digits && is_ascii_digit(c);
    }
    if (all_digits) {
        return true;
    }
    // 5. Only a hexadecimal number gets here ("0x" with hex digits, or "0x" alone).
    return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
[[nodiscard]] std::expected<std::uint32_t, ParseFailure> parse_ipv4(std::string_view input) {
    // 1.-2.
    std::vector<std::string_view> parts = split_on_dots(input);
    // The trailing empty part is dropped only when another part remains; a lone empty part then
    // fails as a non-number.
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    // 3.
    if (parts.size() > 4) {
        return fail("IPv4 address with more than four parts");
    }
    // 4.-5.
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const std::optional<std::uint64_t> n = parse_ipv4_number(part);
        if (!n) {
            return fail("IPv4 address part is not a number");
        }
        numbers.push_back(*n);
    }
    // 7.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        // Every part but the last must fit in one byte; the last part fills all the bytes left
        // over.
        if (numbers[i] > 255) {
            return fail("IPv4 address part out of range");
        }
    }
    // 8.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return fail("IPv4 address out of range");
    }
    // 9.-11.
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
[[nodiscard]] std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    // Octets are written most significant first, as four decimal numbers joined by dots.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            out += '.';
        }
    }
    return out;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
[[nodiscard]] std::expected<Ipv6Address, ParseFailure> parse_ipv6(std::string_view input) {
    // 1.-4.
    Ipv6Address address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Reading past the end yields '\0', so looking one character ahead of a leading ':' cannot go
    // out of range.
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto at_end = [&] { return pointer >= input.size(); };
    // 5.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return fail("IPv6 address starts with a single colon");
        }
        // A leading "::" consumes both colons and marks compression at piece 1, matching the index
        // a middle "::" would leave.
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    // 6.
    while (!at_end()) {
        // A ninth piece is refused before any of its characters are read.
        if (piece_index == 8) {
            return fail("IPv6 address with too many pieces");
        }
        // The previous piece already consumed one ':', so a ':' seen here is the second of a "::"
        // pair.
        if (input[pointer] == ':') {
            if (compress) {
                return fail("IPv6 address compressed twice");
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are taken; a fifth is then neither '.' nor ':' and fails as an
        // invalid code point.
        while (length < 4 && !at_end() && is_ascii_hex_digit(input[pointer])) {
            value = value * 0x10 + static_cast<unsigned>(detail::hex_value(input[pointer]));
            ++pointer;
            ++length;
        }
        if (!at_end() && input[pointer] == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) {
                return fail("IPv4 part of IPv6 address is empty");
            }
            // The digits just read as hex are reread as the first decimal number of an embedded
            // IPv4 address.
            pointer -= length;
            // The IPv4 part needs two free pieces, so it may start no later than piece 6.
            if (piece_index > 6) {
                return fail("IPv4 part of IPv6 address comes too late");
            }
            int numbers_seen = 0;
            while (!at_end()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    // Numbers after the first must each be preceded by a dot, and no more than
                    // four numbers are accepted.
                    if (input[pointer] == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return fail("IPv4 part of IPv6 address is malformed");
                    }
                }
                if (at_end() || !is_ascii_digit(input[pointer])) {
                    return fail("IPv4 part of IPv6 address is malformed");
                }
                while (!at_end() && is_ascii_digit(input[pointer])) {
                    const auto number = static_cast<unsigned>(input[pointer] - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail("IPv4 part of IPv6 address has a leading zero");
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return fail("IPv4 part of IPv6 address out of range");
                    }
                    ++pointer;
                }
                // Two numbers fill one 16-bit piece: "192.168" gives 192 * 0x100 + 168 = 0xC0A8.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return fail("IPv4 part of IPv6 address is too short");
            }
            // The IPv4 part must end the address, so parsing stops here instead of reading more
            // pieces.
            break;
        }
        if (!at_end() && input[pointer] == ':') {
            // A ':' after a piece is consumed; if nothing follows, the address ends in a single
            // colon, while a second ':' is then handled as compression on the next pass.
            ++pointer;
            if (at_end()) {
                return fail("IPv6 address ends with a single colon");
            }
        } else if (!at_end()) {
            return fail("IPv6 address has an invalid code point");
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // 7.-8.
    if (compress) {
        // The pieces written after the compression point move to the end: "1::2" leaves [1, 2, 0,
        // ...] with compress 1, and one swap of pieces 7 and 1 gives [1, 0, 0, 0, 0, 0, 0, 2].
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" exactly eight pieces are needed.
        return fail("IPv6 address is too short");
    }
    return address;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
[[nodiscard]] std::string serialize_ipv6(const Ipv6Address& address) {
    // 2. The first of the longest runs of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 means a single zero piece is never compressed, and the strict comparison keeps
    // the first of two equally long runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < address.size();) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < address.size() && address[end] == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    // 3.-4.
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        // Skips the rest of the compressed run of zeros.
        if (ignore_zero && address[i] == 0) {
            continue;
        }
        ignore_zero = false;
        if (compress == i) {
            // Mid-address only one ':' is added because the piece before already wrote its own:
            // [1, 0, 0, 0, 0, 0, 0, 2] becomes "[1::2]", and a run reaching the end gives "[1::]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        // Lower-case hex without leading zeros; a 16-bit piece needs at most four of the eight
        // characters.
        std::array<char, 8> digits{};
        const auto result =
            std::to_chars(digits.data(), digits.data() + digits.size(), address[i], 16);
        out.append(digits.data(), result.ptr);
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
[[nodiscard]] std::expected<Host, ParseFailure> parse_opaque_host(std::string_view input) {
    // Unlike a domain, an opaque host allows '%' and non-ASCII bytes, and these are kept as they
    // are except for percent-encoding.
    for (const char c : input) {
        if (is_forbidden_host_code_point(c)) {
            return fail("opaque host has a forbidden code point");
        }
    }
    Host host;
    host.serialized = percent_encode(input, EncodeSet::C0Control);
    // An opaque host that serializes to nothing is reported as the empty host kind, not as an
    // opaque host.
    host.kind = host.serialized.empty() ? HostKind::Empty : HostKind::Opaque;
    return host;
}

struct UidnaDeleter {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using UidnaPtr = std::unique_ptr<UIDNA, UidnaDeleter>;

// The UTS #46 processor that the host parser needs, made once. ICU's UIDNA objects are
// immutable after opening, so threads may share it.
[[nodiscard]] const UIDNA* uts46() {
    // A function-local static is initialized once even when threads race; a failed open stores a
    // null pointer, which domain_to_ascii reports as an error.
    static const UidnaPtr idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UidnaPtr opened(uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status));
        return U_FAILURE(status) ? UidnaPtr() : std::move(opened);
    }();
    return idna.get();
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false, the only way
// the host parser runs it.
std::expected<std::string, ParseFailure> domain_to_ascii(std::string_view domain) {
    // An ASCII domain only needs lower-casing: UTS #46 maps nothing else in ASCII and,
    // with hyphen checks off, finds no error in it.
    bool all_ascii = true;
    // One byte of 0x80 or above sends the whole domain through ICU.
    for (const char c : domain) {
        all_ascii = all_ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (all_ascii) {
        std::string lowered(domain);
        for (char& c : lowered) {
            c = detail::to_ascii_lower(c);
        }
        if (lowered.empty()) {
            return fail("domain is empty");
        }
        return lowered;
    }

    const UIDNA* idna = uts46();
    if (idna == nullptr) {
        return fail("IDNA processing is unavailable");
    }
    // Keeps domain.size() * 4 + 16 within int32_t, the type of ICU's length arguments.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return fail("domain is too long");
    }
    // Four bytes of output per input byte plus 16 is a first guess; if ICU needs more it reports
    // the length it needs.
    std::string out(domain.size() * 4 + 16, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the full length needed, so one retry with a buffer of exactly that
    // size follows, with info and status reset so nothing from the first attempt carries over.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(length), '\0');
        info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) {
        return fail("IDNA processing failed");
    }
    // ICU always checks hyphens and DNS lengths; the URL Standard turns those checks off.
    constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                  UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                  UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
    // Only the hyphen, empty-label and length errors are tolerated, so a label such as "-a" passes
    // while a failed bidi or ContextJ check fails.
    if ((info.errors & ~kIgnored) != 0) {
        return fail("domain is not valid under UTS 46");
    }
    // The buffer is cut down to the bytes ICU wrote.
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) {
        return fail("domain is empty");
    }
    return out;
}

// https://url.spec.whatwg.org/#concept-host-parser
std::expected<Host, ParseFailure> parse_host(std::string_view input, bool is_opaque) {
    // 1.
    if (!input.empty() && input.front() == '[') {
        // "[" alone, or an opening bracket without a closing one, fails.
        if (input.size() < 2 || input.back() != ']') {
            return fail("IPv6 address without its closing bracket");
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::unexpected(address.error());
        }
        // The bracketed serialization is stored, so an IPv6 host always keeps its brackets.
        return Host{HostKind::Ipv6, serialize_ipv6(*address)};
    }
    // 2.
    if (is_opaque) {
        // Opaque hosts skip percent-decoding, IDNA and the IPv4 check.
        return parse_opaque_host(input);
    }
    // 3. Callers never pass an empty host here; failing keeps that a value all the same.
    if (input.empty()) {
        return fail("host is empty");
    }
    // 4.-6.
    const std::string domain = detail::utf8_decode_lossy(percent_decode(input));
    // Percent-decoding comes before IDNA, so "EX%41MPLE" is lowered to "example".
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) {
        return std::unexpected(ascii_domain.error());
    }
    // 7.
    for (const char c : *ascii_domain) {
        // The check runs after decoding and IDNA, so "%2F" decodes to '/' and is refused here.
        if (is_forbidden_domain_code_point(c)) {
            return fail("domain has a forbidden code point");
        }
    }
    // 8.
    if (ends_in_a_number(*ascii_domain)) {
        // A domain whose last label is numeric must be a valid IPv4 address: "example.123" fails
        // instead of being kept as a domain.
        const auto ipv4 = parse_ipv4(*ascii_domain);
        if (!ipv4) {
            return std::unexpected(ipv4.error());
        }
        return Host{HostKind::Ipv4, serialize_ipv4(*ipv4)};
    }
    // 9.
    return Host{HostKind::Domain, std::move(*ascii_domain)};
}

}  // namespace pellany::url
