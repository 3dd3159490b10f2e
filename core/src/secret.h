// The program's one home for secrets: PINs, PUKs, management keys, the console token,
// passphrases, derived keys and key-agreement secrets.
//
// Storage comes from an allocator that wipes every block before giving it back, so no copy,
// growth or spare capacity leaves a secret behind in freed memory. SecretString is built on a
// vector rather than std::string on purpose: a short std::string keeps its characters inside
// the object itself, where no allocator ever sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fv {

// Overwrites size bytes at data in a way the compiler may not remove.
void wipe_memory(void* data, std::size_t size);

// Compares two byte ranges in time that depends only on their lengths.
bool equal_constant_time(const void* a, std::size_t a_size, const void* b, std::size_t b_size);

template <class T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Text that is a secret. Kept NUL-terminated so c_str() can reach C interfaces.
class SecretString {
 public:
  SecretString() { chars_.push_back('\0'); }
  explicit SecretString(std::string_view text) {
    chars_.reserve(text.size() + 1);
    chars_.assign(text.begin(), text.end());
    chars_.push_back('\0');
  }

  std::string_view view() const { return {chars_.data(), size()}; }
  const char* c_str() const { return chars_.data(); }
  const char* data() const { return chars_.data(); }
  char* data() { return chars_.data(); }
  std::size_t size() const { return chars_.size() - 1; }
  bool empty() const { return size() == 0; }
  // Room for `n` characters, so appending up to that never moves the text.
  void reserve(std::size_t n) { chars_.reserve(n + 1); }

  void append(std::string_view text) {
    chars_.pop_back();
    chars_.insert(chars_.end(), text.begin(), text.end());
    chars_.push_back('\0');
  }
  void push_back(char c) {
    chars_.back() = c;
    chars_.push_back('\0');
  }
  void pop_back() {
    if (empty()) return;
    chars_.pop_back();
    chars_.back() = '\0';
  }
  // Wipes the text in place; the buffer stays for reuse.
  void clear() {
    wipe_memory(chars_.data(), chars_.size());
    chars_.assign(1, '\0');
  }

  // Constant-time in the contents: the console token and PINs are compared with it.
  bool equals(std::string_view other) const {
    return equal_constant_time(chars_.data(), size(), other.data(), other.size());
  }
  friend bool operator==(const SecretString& secret, std::string_view other) {
    return secret.equals(other);
  }

 private:
  std::vector<char, ZeroingAllocator<char>> chars_;
};

// A fixed-size secret kept where it is declared (on the stack, inside a working state): a T
// whose bytes are wiped when it goes out of scope. Never copied; a move hands the bytes over and
// wipes the source, so there is still only one of them.
template <class T>
struct Wiped : T {
  static_assert(std::is_trivially_copyable_v<T>);
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  Wiped(Wiped&& other) noexcept : T(static_cast<const T&>(other)) { other.wipe(); }
  Wiped& operator=(Wiped&& other) noexcept {
    if (this != &other) {
      static_cast<T&>(*this) = static_cast<const T&>(other);
      other.wipe();
    }
    return *this;
  }
  ~Wiped() { wipe(); }

 private:
  void wipe() noexcept { wipe_memory(static_cast<T*>(this), sizeof(T)); }
};

// The bytes of a secret text, and back, without a plain copy on the way.
inline SecretBytes secret_bytes_of(std::string_view text) {
  return SecretBytes(text.begin(), text.end());
}

}  // namespace fv
