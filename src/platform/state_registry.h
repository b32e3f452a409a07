// Managed application state: at most one value per type, looked up by type, kept
// until the process ends. Values are never removed or replaced, so a reference
// handed out stays valid for as long as the registry lives (the application's one
// registry lives as long as the process).
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace pellany::platform {

// A managed type names itself for the registry's messages, for example
// `static constexpr std::string_view kTypeName = "pellany_desktop::PendingSignIn";`.
template <class T>
concept ManagedState = requires {
    { T::kTypeName } -> std::convertible_to<std::string_view>;
};

enum class Registration { Registered, AlreadyManaged };

class StateRegistry {
  public:
    // For the configuring phase of start-up: a type that is present already is a
    // fatal error naming the type.
    template <ManagedState T>
    void register_before_build(std::shared_ptr<T> value) {
        if (insert(typeid(T), std::move(value)) == Registration::AlreadyManaged) {
            fail_duplicate(T::kTypeName);
        }
    }

    // For a running application: a type that is present already is reported, the
    // registered value stays, and the new one is released before this returns.
    template <ManagedState T>
    [[nodiscard]] Registration register_value(std::shared_ptr<T> value) {
        return insert(typeid(T), std::move(value));
    }

    // The value of type T; a type that was never registered is a fatal error.
    template <ManagedState T>
    [[nodiscard]] T& get() const {
        if (T* value = try_get<T>()) {
            return *value;
        }
        fail_missing(T::kTypeName);
    }

    // The value of type T, or null when none is registered.
    template <ManagedState T>
    [[nodiscard]] T* try_get() const {
        return static_cast<T*>(find(typeid(T)));
    }

  private:
    Registration insert(std::type_index type, std::shared_ptr<void> value);
    void* find(std::type_index type) const;
    [[noreturn]] static void fail_duplicate(std::string_view type_name);
    [[noreturn]] static void fail_missing(std::string_view type_name);

    // Held only while a type is checked, inserted or looked up.
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

}  // namespace pellany::platform
