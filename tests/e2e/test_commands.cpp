/*
 * Builds the start options of the end-to-end build. The context builder copies the compiled access
 * rules and gives "test_channel" the same entry that "notify" has. The command handler serves
 * "test_channel" itself and passes every other command to desktop::dispatch_command. test_channel
 * resolves the page's call at once and then sends numbered messages over the page's channel from a
 * detached thread.
 */
#include "tests/e2e/test_commands.h"

#include <string>
#include <thread>
#include <utility>

#include "platform/arguments.h"

namespace pellany::e2e {
namespace {

constexpr std::string_view kTestChannel = "test_channel";

// {"onMessage": channel, "count": n}: answers null at once, then sends {"n": 0} to
// {"n": n-1} from a thread of its own and lets the channel go, which ends it.
void test_channel(platform::PageCommand& command) {
    const platform::ArgumentReader arguments(command);
    auto channel = arguments.channel("onMessage");
    if (!channel) {
        return command.responder->reject(channel.error().message);
    }
    auto count = arguments.optional_u32("count");
    if (!count) {
        return command.responder->reject(count.error().message);
    }
    // The thread owns the moved channel. A missing count means zero messages.
    std::thread([channel = std::move(*channel), count = count->value_or(0)] {
        for (std::uint32_t n = 0; n < count; ++n) {
            // The result of each send is ignored.
            static_cast<void>(channel->send(R"({"n":)" + std::to_string(n) + "}"));
        }
    }).detach();
    command.responder->resolve("null");
}

}  // namespace

desktop::StartOptions test_start_options() {
    desktop::StartOptions options;
    options.build_context = [] {
        auto context = config::build_compiled_context();
        // A failed build is returned unchanged.
        if (context) {
            config::ResolvedAccess rules = context->access.rules();
            auto notify = rules.allowed_commands.find("notify");
            if (notify != rules.allowed_commands.end()) {
                // When "notify" has no rule, "test_channel" gets none either.
                rules.allowed_commands.emplace(kTestChannel, notify->second);
            }
            context->access = config::AccessCheck(std::move(rules));
        }
        return context;
    };
    options.handle_command = [](platform::App& app, platform::PageCommand& command) {
        if (command.name == kTestChannel) {
            test_channel(command);
            // True tells the caller that the command was handled here.
            return true;
        }
        return desktop::dispatch_command(app, command);
    };
    return options;
}

}  // namespace pellany::e2e
