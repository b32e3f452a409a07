// A mutex that guards one value and remembers when a holder left its critical
// section by an exception. Such a lock is "poisoned": the value may be half-changed.
// Poisoning never ends the process; every lock attempt reports it as a value, and
// each operation decides for itself what a poisoned value means to it.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

namespace pellany::base {

template <class T>
class PoisonableMutex {
  public:
    // Access to the value while the mutex is held. Leaving the guard's scope by an
    // exception poisons the mutex; the guard unlocks either way.
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions_at_entry(other.m_exceptions_at_entry) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (m_owner != nullptr && std::uncaught_exceptions() > m_exceptions_at_entry) {
                m_owner->m_poisoned.store(true, std::memory_order_release);
            }
        }

        [[nodiscard]] T& operator*() const { return m_owner->m_value; }
        [[nodiscard]] T* operator->() const { return &m_owner->m_value; }

      private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& owner)
            : m_owner(&owner),
              m_lock(owner.m_mutex),
              m_exceptions_at_entry(std::uncaught_exceptions()) {}

        PoisonableMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    // The answer of a lock attempt on a poisoned mutex. It holds the lock all the
    // same, so a caller that can use a possibly half-changed value takes the guard;
    // dropping it releases the lock.
    class Poisoned {
      public:
        [[nodiscard]] Guard into_guard() && { return std::move(m_guard); }

      private:
        friend class PoisonableMutex;
        explicit Poisoned(Guard guard) : m_guard(std::move(guard)) {}
        Guard m_guard;
    };

    PoisonableMutex() = default;
    explicit PoisonableMutex(T value) : m_value(std::move(value)) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Blocks until the mutex is free. The guard comes back as the error value when
    // an earlier holder left by an exception.
    [[nodiscard]] std::expected<Guard, Poisoned> lock() {
        Guard guard(*this);
        if (m_poisoned.load(std::memory_order_acquire)) {
            return std::unexpected(Poisoned(std::move(guard)));
        }
        return guard;
    }

    [[nodiscard]] bool is_poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

  private:
    std::mutex m_mutex;
    std::atomic<bool> m_poisoned = false;
    T m_value{};
};

}  // namespace pellany::base
