#include "platform/bridge.h"

#include <sodium.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellany::platform {
namespace {

class OnceResponder final : public Responder {
  public:
    explicit OnceResponder(Reply reply) : m_reply(std::move(reply)) {}
    ~OnceResponder() override { settle(fail(std::string(kNoAnswer))); }
    OnceResponder(const OnceResponder&) = delete;
    OnceResponder& operator=(const OnceResponder&) = delete;

    void resolve(std::string json) override { settle(std::move(json)); }
    void reject(std::string error) override { settle(fail(std::move(error))); }

  private:
    void settle(Result<std::string> answer) {
        if (m_answered.exchange(true)) {
            return;
        }
        // The reply is released with the answer, so whatever it holds of the page's
        // call goes as soon as the call is settled.
        Reply reply = std::exchange(m_reply, {});
        if (reply) {
            reply(std::move(answer));
        }
    }

    std::atomic<bool> m_answered = false;
    Reply m_reply;
};

// The value of the four hex digits at `at`, or nothing.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text.substr(at, 4)) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

// JSON.stringify writes a lone surrogate of a page's string (half of an emoji cut off,
// say) as an escape such as "\ud800": JSON's grammar, but no character, and the parser
// refuses the whole text for it, which would leave the page's call waiting for ever.
// Each such escape becomes U+FFFD, as a lone surrogate in a command's name does; a pair
// and every other escape stay as they are.
std::string without_lone_surrogates(std::string text) {
    constexpr std::string_view kReplacement = "\\ufffd";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            continue;
        }
        const auto unit = text.compare(i + 1, 1, "u") == 0 ? hex4(text, i + 2) : std::nullopt;
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            ++i;  // The escaped character, which may be a backslash itself.
            continue;
        }
        if (*unit <= 0xDBFF && text.compare(i + 6, 2, "\\u") == 0) {
            const auto low = hex4(text, i + 8);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                i += 11;
                continue;
            }
        }
        text.replace(i, 6, kReplacement);
        i += 5;
    }
    return text;
}

// The arguments of an admitted request; nothing when their text is not JSON.
std::optional<Payload> read_arguments(SentArguments sent) {
    if (auto* bytes = std::get_if<Bytes>(&sent)) {
        return Payload(std::move(*bytes));
    }
    auto json = nlohmann::json::parse(
        without_lone_surrogates(std::move(std::get<std::string>(sent))), nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return Payload(std::move(json));
}

}  // namespace

std::shared_ptr<Responder> make_responder(Reply reply) {
    return std::make_shared<OnceResponder>(std::move(reply));
}

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

bool is_command_key(std::string_view command_key, std::string_view sent) {
    // The key's length is no secret (it is always 43); its bytes are.
    return !command_key.empty() && sent.size() == command_key.size() &&
           sodium_memcmp(sent.data(), command_key.data(), sent.size()) == 0;
}

RequestOutcome handle_page_request(App& app, std::string_view command_key,
                                   const config::AccessCheck& access, const CommandHandler& handler,
                                   PageRequest request, Reply reply) {
    if (!request.key || !is_command_key(command_key, *request.key)) {
        return RequestOutcome::Dropped;
    }
    // A web view without a page has nothing the rules could admit.
    if (!request.page_url) {
        reply(fail(config::not_allowed_by_acl(request.name)));
        return RequestOutcome::Refused;
    }
    const config::AccessRequest asked{request.name, request.window_label, request.window_label,
                                      config::RemotePage{*request.page_url}};
    if (auto admitted = access.check(asked); !admitted) {
        reply(fail(std::move(admitted.error().message)));
        return RequestOutcome::Refused;
    }

    auto payload = read_arguments(std::move(request.payload));
    if (!payload) {
        return RequestOutcome::Dropped;
    }
    PageCommand command{std::move(request.name), std::move(*payload),
                        std::move(request.window_label), make_responder(std::move(reply)),
                        std::move(request.page)};
    const bool known = handler && handler(app, command);
    if (!known) {
        command.responder->reject(command_not_found(command.name));
        return RequestOutcome::NotFound;
    }
    return RequestOutcome::Handled;
}

}  // namespace pellany::platform
