#pragma once

#include <tressel_crypto.h>

#include <utility>

namespace tressel {

// Owns one native stream context from its init to its release. The final
// operation of a stream releases it; a stream abandoned before its final
// (after a failed update, or a caller that stops early) releases it when the
// handle goes out of scope, so no path leaks a context. Move-only; used only
// on the thread that created it.
template <typename Context>
class NativeHandle {
public:
    using Release = void (*)(Context*);

    NativeHandle() = default;
    NativeHandle(Context* context, Release release) noexcept : context_(context), release_(release) {
        if (context_ != nullptr) {
            ++openCount();
        }
    }
    ~NativeHandle() { reset(); }

    NativeHandle(const NativeHandle&) = delete;
    NativeHandle& operator=(const NativeHandle&) = delete;
    NativeHandle(NativeHandle&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)), release_(other.release_) {}
    NativeHandle& operator=(NativeHandle&& other) noexcept {
        if (this != &other) {
            reset();
            context_ = std::exchange(other.context_, nullptr);
            release_ = other.release_;
        }
        return *this;
    }

    Context* get() const noexcept { return context_; }
    bool isOpen() const noexcept { return context_ != nullptr; }

    // Frees the native context now; the handle is closed afterwards.
    void reset() noexcept {
        if (context_ != nullptr) {
            release_(std::exchange(context_, nullptr));
            --openCount();
        }
    }

    // Contexts of this family that the calling thread holds open.
    static int openOnThisThread() noexcept { return openCount(); }

private:
    static int& openCount() noexcept {
        thread_local int count = 0;
        return count;
    }

    Context* context_ = nullptr;
    Release release_ = nullptr;
};

using CipherHandle = NativeHandle<EVP_CIPHER_CTX>;
using MacHandle = NativeHandle<EVP_MAC_CTX>;
using DigestHandle = NativeHandle<EVP_MD_CTX>;

}  // namespace tressel
