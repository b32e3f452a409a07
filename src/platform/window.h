// Application windows, each with one web view. The window shell owns every window for
// the life of the process; the application holds handles (`std::shared_ptr<Window>`),
// and copying a handle copies no window.
//
// Every operation may be called from any thread. Off the main thread the shell queues
// it to the event loop in the order asked: setters return at once, getters wait for
// the main thread's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "url/url.h"

namespace pellany::platform {

// Sizes and positions in logical points; the display's scale factor maps them to pixels.
struct LogicalSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;

    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Other };

// One event of a window, given to its event handler on the main thread.
class WindowEvent {
  public:
    explicit WindowEvent(WindowEventKind kind) : m_kind(kind) {}

    [[nodiscard]] WindowEventKind kind() const { return m_kind; }

    // Refuses a pending close request; the window stays open. Has no effect on any
    // other kind of event.
    void prevent_close() { m_close_prevented = m_kind == WindowEventKind::CloseRequested; }
    [[nodiscard]] bool close_prevented() const { return m_close_prevented; }

  private:
    WindowEventKind m_kind;
    bool m_close_prevented = false;
};

class Window;

// The web view of a window, as the page hooks see it.
class Webview {
  public:
    virtual ~Webview() = default;

    // The label of the window the view belongs to.
    [[nodiscard]] virtual const std::string& label() const = 0;
    // Takes the view back to the latest page of its history whose origin is `origin`'s,
    // or loads `origin` when its history has none; an empty page when the page sent
    // away is what that load of `origin` gave, so a server that sends the origin
    // elsewhere cannot keep the view loading it. The view's own history does it, not
    // a script of the page it shows, so no page can stop or redirect it.
    [[nodiscard]] virtual Result<void> step_back_to(const url::Url& origin) = 0;
};

// The engine state of the web view that asked for a new window. Only the shell knows
// what it holds: a popup built with it shares the opener's engine configuration and
// stays tied to the opening page.
struct WebviewOpener;

enum class NavigationDecision { Allow, Cancel };
enum class PageLoadEvent { Started, Finished };

// A page's request for a new window (window.open and the like).
struct NewWindowRequest {
    url::Url url;
    // Present only when the page's window features give both values.
    std::optional<LogicalSize> size;
    std::optional<LogicalPosition> position;
    std::shared_ptr<WebviewOpener> opener;
};

// The answer to a new-window request: deny opens nothing; a window built with the
// request's opener becomes the page's new window.
struct DenyNewWindow {};
using NewWindowResponse = std::variant<DenyNewWindow, std::shared_ptr<Window>>;

// Asked about every navigation the engine starts in the window, frames included,
// except downloads, which the shell decides alone.
using NavigationHandler = std::function<NavigationDecision(const url::Url& url)>;
// Told when the window's main page starts and finishes loading; the URL is none when the
// URL parser cannot read the engine's.
using PageLoadHandler =
    std::function<void(Webview& webview, const std::optional<url::Url>& url, PageLoadEvent event)>;
using NewWindowHandler = std::function<NewWindowResponse(NewWindowRequest& request)>;
// Told when the page's document title changes.
using TitleHandler = std::function<void(Window& window, std::string_view title)>;

enum class Visibility { Visible, Hidden };
enum class WindowLevel { Normal, AlwaysOnTop };

// Everything needed to build a window and its web view. Settings left alone keep the
// shell's defaults. Every handler runs on the main thread; an empty handler slot means
// the shell's default (navigations allowed, new windows denied, nothing else done).
struct WindowSpec {
    WindowSpec(std::string label, url::Url url) : label(std::move(label)), url(std::move(url)) {}

    std::string label;
    // The first page the web view loads.
    url::Url url;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_size;
    bool resizable = true;
    Visibility visibility = Visibility::Visible;
    // Always on top clears always below.
    WindowLevel level = WindowLevel::Normal;
    // Centred on its screen at creation; a window with neither this nor a position is
    // centred by the shell too.
    bool centered = false;
    std::optional<LogicalPosition> position;
    // Runs at the start of every document of the production origin (exactly: scheme,
    // host and port) in the main frame, before the page's own scripts, together with the
    // page-command bridge; frames inside the page, pages of other origins and the
    // window's popups get neither.
    std::optional<std::string> initialization_script;
    // When set, the web view is built on this opener's engine configuration (popups).
    std::shared_ptr<WebviewOpener> opener;

    NavigationHandler on_navigation;
    PageLoadHandler on_page_load;
    NewWindowHandler on_new_window;
    TitleHandler on_title_changed;
};

using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

class Window {
  public:
    virtual ~Window() = default;

    [[nodiscard]] virtual const std::string& label() const = 0;
    [[nodiscard]] virtual Result<bool> is_visible() = 0;
    [[nodiscard]] virtual Result<void> show() = 0;
    [[nodiscard]] virtual Result<void> hide() = 0;
    [[nodiscard]] virtual Result<void> unminimize() = 0;
    // Brings the application to the front and makes the window the focused one, when
    // the window is visible and not minimised; otherwise nothing happens.
    [[nodiscard]] virtual Result<void> set_focus() = 0;
    // Moves the window to the middle of the screen it is on.
    [[nodiscard]] virtual Result<void> center() = 0;
    [[nodiscard]] virtual Result<void> navigate(const url::Url& url) = 0;
    [[nodiscard]] virtual Result<void> set_title(std::string_view title) = 0;
    // The count shown on the application's badge; none clears it.
    [[nodiscard]] virtual Result<void> set_badge_count(std::optional<std::uint64_t> count) = 0;
    // Installs the window's one event handler, in place of an earlier one.
    [[nodiscard]] virtual Result<void> on_window_event(WindowEventHandler handler) = 0;
};

}  // namespace pellany::platform
