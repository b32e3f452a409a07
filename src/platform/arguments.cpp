/*
 * Builds the invalid-argument errors and reads the arguments of a page command from its payload.
 * Every read first goes through `find`, which settles three things: the kind of payload, whether
 * it is an object, and whether the key is present. The typed readers then check the JSON type of
 * the value. Each failure becomes an error that names the key and the command. The errors describe
 * a bad value through `quoted` and `found`, which keep the message short.
 */
#include "platform/arguments.h"

#include <limits>

#include "base/text.h"

namespace pellany::platform {
namespace {

// How much of a bad value an error quotes: enough to recognise it, not a whole payload.
constexpr std::size_t kQuotedChars = 64;

std::string quoted(const nlohmann::json& value) {
    // The dump has no indentation and uses the replace handler, so a string holding invalid UTF-8
    // is quoted with replacement characters instead of throwing.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string cut = base::take_chars(text, kQuotedChars);
    // When `take_chars` kept less than the whole dump, "..." marks the cut. A dump it kept whole
    // is returned as it is.
    return cut.size() < text.size() ? cut + "..." : cut;
}

std::string found(const nlohmann::json& value) {
    // Only a number is quoted, since its value (2.5, say) is what makes it wrong. Any other value
    // is named by its type, as in "found string".
    if (value.is_number()) {
        return "found " + quoted(value);
    }
    return std::string("found ") + value.type_name();
}

}  // namespace

Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
    return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                 "`: " + std::string(reason)};
}

Error ArgumentReader::invalid(std::string_view key, std::string_view reason) const {
    return invalid_argument(m_command.name, key, reason);
}

Result<const nlohmann::json*> ArgumentReader::find(std::string_view key, Presence presence) const {
    const auto* json = std::get_if<nlohmann::json>(&m_command.payload);
    if (json == nullptr) {
        return std::unexpected(invalid(key, "the call used a bytes payload, not JSON arguments"));
    }
    if (!json->is_object()) {
        // A payload that is not an object, such as an array or null, leaves every optional key
        // absent.
        if (presence == Presence::Optional) {
            return nullptr;
        }
        return std::unexpected(invalid(
            key, std::string("the arguments must be a JSON object, found ") + json->type_name()));
    }
    const auto member = json->find(key);
    // A null counts as absent only for an optional key. For a required key the null is returned,
    // and the typed reader refuses it, for example with "expected a string, found null".
    if (member == json->end() || (presence == Presence::Optional && member->is_null())) {
        if (presence == Presence::Optional) {
            return nullptr;
        }
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    // The pointer refers into the command's payload, so it is valid only while the command is.
    return &*member;
}

Result<std::optional<std::string>> ArgumentReader::read_text(std::string_view key,
                                                             Presence presence) const {
    auto value = find(key, presence);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (*value == nullptr) {
        return std::nullopt;
    }
    if (!(*value)->is_string()) {
        return std::unexpected(invalid(key, "expected a string, " + found(**value)));
    }
    return (*value)->get<std::string>();
}

Result<std::string> ArgumentReader::text(std::string_view key) const {
    // A required argument is never absent: `find` fails instead.
    auto read = read_text(key, Presence::Required);
    if (!read) {
        return std::unexpected(read.error());
    }
    return std::move(read->value());
}

Result<std::optional<std::string>> ArgumentReader::optional_text(std::string_view key) const {
    return read_text(key, Presence::Optional);
}

Result<std::optional<std::uint32_t>> ArgumentReader::optional_u32(std::string_view key) const {
    auto value = find(key, Presence::Optional);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (*value == nullptr) {
        return std::nullopt;
    }
    // The parser keeps an integer written without a fraction or an exponent as an
    // integer; anything else (2.5, 1e3, 3.0) arrives as a float and is refused.
    const nlohmann::json& number = **value;
    // The parser stores a non-negative integer as unsigned. This branch therefore takes 7 or
    // 4294967295, while 4294967296 falls through to the error.
    if (number.is_number_unsigned() &&
        number.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(number.get<std::uint64_t>());
    }
    // A value stored as a signed integer passes only when it is not negative, so -1 reaches the
    // error below.
    if (number.is_number_integer() && !number.is_number_unsigned() &&
        number.get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(number.get<std::int64_t>());
    }
    // For 2.5 the message ends with "expected an integer from 0 to 4294967295, found 2.5".
    return std::unexpected(
        invalid(key, "expected an integer from 0 to 4294967295, " + found(number)));
}

Result<std::shared_ptr<Channel>> ArgumentReader::channel(std::string_view key) const {
    auto value = find(key, Presence::Required);
    if (!value) {
        return std::unexpected(value.error());
    }
    const nlohmann::json& reference = **value;
    // Only a string can hold a reference. Any other type gets the same not-a-reference error,
    // which quotes the value.
    const std::optional<std::uint32_t> id =
        reference.is_string() ? parse_channel_reference(reference.get_ref<const std::string&>())
                              : std::nullopt;
    if (!id) {
        return std::unexpected(invalid(key, "not a channel reference: " + quoted(reference)));
    }
    // This is checked after parsing, so a malformed reference is reported even from a page that
    // has no connection.
    if (!m_command.page) {
        return std::unexpected(invalid(key, "the calling page cannot receive channel messages"));
    }
    return open_channel(m_command.page, *id);
}

}  // namespace pellany::platform
