/*
 * Builds a recursive mutex with an owner and a depth inside the caller's opaque bytes. Entering
 * locks first and then records the owner; leaving checks that record before it unlocks. Only
 * initializing and deleting accept null.
 */
#include "platform/critical_section.h"

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace {

struct section_state {
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> owner{};
  unsigned depth = 0;  // touched only by the owner
};
static_assert(sizeof(section_state) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(section_state) <= alignof(CRITICAL_SECTION));

section_state* state(CRITICAL_SECTION* s) {
  return std::launder(reinterpret_cast<section_state*>(s->opaque));
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  if (section) new (section->opaque) section_state();
}

void DeleteCriticalSection(CRITICAL_SECTION* section) {
  if (section) state(section)->~section_state();
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  section_state* s = state(section);
  s->mutex.lock();
  s->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++s->depth;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  section_state* s = state(section);
  if (!s->mutex.try_lock()) return 0;
  s->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ++s->depth;
  return 1;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  section_state* s = state(section);
  // Relaxed order is enough: a thread can find its own id here only if it stored it itself.
  if (s->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  // Cleared before the unlock, since afterwards the next owner may already have stored its id.
  if (--s->depth == 0) s->owner.store(std::thread::id(), std::memory_order_relaxed);
  s->mutex.unlock();
}
