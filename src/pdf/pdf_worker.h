#pragma once

// One-shot background work for the PDF code: runs a function on the
// QtConcurrent pool and hands its value, or the exception it raised, back to
// the awaiting coroutine. The function receives its inputs by value and
// shares nothing with the caller.
//
// Use it with named locals only:
//     auto future = pdfwork::start([bytes] { return work(bytes); });
//     auto outcome = co_await future;
//     co_return pdfwork::take(std::move(outcome));
// (temporaries inside a co_await expression are destroyed twice by the
// compiler in use, so none are passed there).
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace tressel::pdfwork {

template <typename T>
using Outcome = std::variant<T, std::exception_ptr>;

template <typename Fn>
QFuture<Outcome<std::invoke_result_t<Fn>>> start(Fn fn) {
    using T = std::invoke_result_t<Fn>;
    static_assert(!std::is_void_v<T>, "background work gives back a value");
    return QtConcurrent::run([fn = std::move(fn)]() mutable -> Outcome<T> {
        try {
            return Outcome<T>(std::in_place_index<0>, fn());
        } catch (...) {
            return Outcome<T>(std::in_place_index<1>, std::current_exception());
        }
    });
}

template <typename T>
T take(Outcome<T>&& outcome) {
    if (outcome.index() == 1) {
        std::rethrow_exception(std::get<1>(outcome));
    }
    return std::move(std::get<0>(outcome));
}

}  // namespace tressel::pdfwork
