#pragma once

#include "excel/xlsx_duzi_exception.h"

#include <gtest/gtest.h>

#include <functional>

namespace tressel::test {

// Runs `fn` and returns the XlsxDuziException it throws (a test failure when
// it throws nothing or something else).
inline XlsxDuziException xlsxRefusalOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const XlsxDuziException& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        return XlsxDuziException({}, {});
    }
    ADD_FAILURE() << "no refusal";
    return XlsxDuziException({}, {});
}

}  // namespace tressel::test
