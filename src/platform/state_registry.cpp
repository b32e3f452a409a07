#include "platform/state_registry.h"

#include <string>

#include "platform/diagnostics.h"

namespace pellany::platform {

Registration StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_values.contains(type)) {
            m_values.emplace(type, std::move(value));
            return Registration::Registered;
        }
    }
    // The refused value is released here, after the lock, so that its destructor can
    // never run under the registry's lock.
    return Registration::AlreadyManaged;
}

void* StateRegistry::find(std::type_index type) const {
    std::lock_guard lock(m_mutex);
    auto found = m_values.find(type);
    return found == m_values.end() ? nullptr : found->second.get();
}

void StateRegistry::fail_duplicate(std::string_view type_name) {
    fatal("managed state " + std::string(type_name) + " is registered already");
}

void StateRegistry::fail_missing(std::string_view type_name) {
    fatal("managed state " + std::string(type_name) + " was never registered");
}

}  // namespace pellany::platform
