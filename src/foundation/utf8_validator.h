#pragma once

// Strict UTF-8 checking, fed block by block: a character may be cut between two
// blocks. Overlong forms, surrogates and code points above U+10FFFF are
// errors. Header-only: the PDF helper checks text with it as the application
// does.
#include <QByteArrayView>

namespace tressel {

class Utf8Validator {
public:
    // False once the bytes seen so far cannot be UTF-8.
    bool feed(QByteArrayView bytes) {
        for (const char c : bytes) {
            if (!step(static_cast<unsigned char>(c))) {
                failed_ = true;
                return false;
            }
        }
        return !failed_;
    }

    // True when everything fed was UTF-8 and no character was left unfinished.
    bool finish() const { return !failed_ && pending_ == 0; }

    static bool isValid(QByteArrayView bytes) {
        Utf8Validator validator;
        return validator.feed(bytes) && validator.finish();
    }

private:
    bool step(unsigned char c) {
        if (failed_) {
            return false;
        }
        if (pending_ == 0) {
            if (c < 0x80) {
                return true;
            }
            if (c >= 0xC2 && c <= 0xDF) {
                pending_ = 1;
                low_ = 0x80, high_ = 0xBF;
            } else if (c >= 0xE0 && c <= 0xEF) {
                pending_ = 2;
                low_ = c == 0xE0 ? 0xA0 : 0x80;
                high_ = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                pending_ = 3;
                low_ = c == 0xF0 ? 0x90 : 0x80;
                high_ = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                return false;
            }
            return true;
        }
        if (c < low_ || c > high_) {
            return false;
        }
        --pending_;
        low_ = 0x80, high_ = 0xBF;
        return true;
    }

    int pending_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
    bool failed_ = false;
};

}  // namespace tressel
