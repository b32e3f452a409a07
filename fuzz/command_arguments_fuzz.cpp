// A page's command arguments are outside input: any JSON a page can write, or bytes. The
// reader must give each argument its type or the invalid-argument error naming the key
// and the command, never anything else; a channel message is written into a page script,
// so the channel must take only one whole JSON value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/arguments.h"
#include "platform/channel.h"

namespace {

using pellany::platform::ArgumentReader;
using pellany::platform::Error;

void expect_error_for(const Error& error, std::string_view key) {
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `fuzz`: ";
    if (!error.message.starts_with(prefix) || error.message.size() == prefix.size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto page = pellany::platform::PageConnection::create([](std::function<void()>) {},
                                                          [](std::uint32_t, const std::string&) {});

    pellany::platform::PageCommand command;
    command.name = "fuzz";
    command.page = page;
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        command.payload = pellany::platform::Bytes(reinterpret_cast<const std::byte*>(data),
                                                   reinterpret_cast<const std::byte*>(data) + size);
    } else {
        command.payload = std::move(json);
    }
    const ArgumentReader reader(command);

    if (auto title = reader.text("title"); !title) {
        expect_error_for(title.error(), "title");
    }
    if (auto body = reader.optional_text("body"); !body) {
        expect_error_for(body.error(), "body");
    }
    if (auto count = reader.optional_u32("count"); !count) {
        expect_error_for(count.error(), "count");
    } else if (*count) {
        const auto& value = std::get<nlohmann::json>(command.payload)["count"];
        if (!value.is_number_integer() || value.get<std::uint64_t>() != **count) {
            std::abort();
        }
    }
    if (auto channel = reader.channel("onAudio"); !channel) {
        expect_error_for(channel.error(), "onAudio");
    } else {
        const auto& value = std::get<nlohmann::json>(command.payload)["onAudio"];
        const auto id = pellany::platform::parse_channel_reference(value.get<std::string>());
        if (!id || value.get<std::string>() != "__CHANNEL__:" + std::to_string(*id)) {
            std::abort();
        }
        // What the channel takes is exactly what a JSON parser takes whole.
        if ((*channel)->send(text).has_value() != nlohmann::json::accept(text)) {
            std::abort();
        }
    }
    return 0;
}
