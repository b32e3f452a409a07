// The argument reader of page commands. A command reads its page arguments in the order
// of its parameters and stops at the first that fails; the error it then answers is the
// invalid-argument error, which names the key, the command and the reason.
//
// A required argument needs a payload that is a JSON object holding the key with a value
// of the argument's type. An optional argument is absent when its key is missing, when
// its value is null, or when the payload is not an object; a value of another type is
// an error. A payload of raw bytes fails every read, optional ones included.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/channel.h"
#include "platform/error.h"
#include "platform/page_command.h"

namespace pellany::platform {

// "invalid args `<key>` for command `<command>`: <reason>"
[[nodiscard]] Error invalid_argument(std::string_view command, std::string_view key,
                                     std::string_view reason);

class ArgumentReader {
  public:
    // Reads from `command`, which must outlive the reader.
    explicit ArgumentReader(const PageCommand& command) : m_command(command) {}

    // A JSON string.
    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    // A JSON integer from 0 to 4294967295, written without a fraction or an exponent.
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
    // A channel reference that the page made (see platform/channel.h); the channel
    // reaches the calling page. The error of a value that is no reference quotes it.
    [[nodiscard]] Result<std::shared_ptr<Channel>> channel(std::string_view key) const;
    // A required value of a type of the command's own: `parse` gives the value, or the
    // reason it is invalid, which the invalid-argument error then gives.
    template <class T, class Parse>
    [[nodiscard]] Result<T> parsed(std::string_view key, Parse parse) const {
        auto value = find(key, Presence::Required);
        if (!value) {
            return std::unexpected(value.error());
        }
        std::expected<T, std::string> read = parse(**value);
        if (!read) {
            return std::unexpected(invalid(key, read.error()));
        }
        return std::move(*read);
    }

  private:
    enum class Presence { Required, Optional };
    // The key's value, or nothing when an optional argument is absent.
    [[nodiscard]] Result<const nlohmann::json*> find(std::string_view key, Presence presence) const;
    [[nodiscard]] Result<std::optional<std::string>> read_text(std::string_view key,
                                                               Presence presence) const;
    [[nodiscard]] Error invalid(std::string_view key, std::string_view reason) const;

    const PageCommand& m_command;
};

}  // namespace pellany::platform
