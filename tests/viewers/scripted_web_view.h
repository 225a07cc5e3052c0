#pragma once

// A web view for the Word viewer's tests: every call is recorded in a ledger
// that outlives the view, chosen calls fail, and `initialize` can be held
// until the test lets it go. The page is played by the test (`send`).
#include "shell/webview/tressel_web_view.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tressel::test {

// A wait the test ends with `open()` or `fail(text)`.
class Gate {
public:
    Gate() { promise_->start(); }
    QCoro::Task<void> wait() {
        auto promise = promise_;
        auto failure = failure_;
        QFuture<void> done = promise->future();
        co_await done;
        if (!failure->isEmpty()) {
            throw std::runtime_error(failure->toStdString());
        }
    }
    void open() { promise_->finish(); }
    void fail(const QString& text) {
        *failure_ = text;
        promise_->finish();
    }

private:
    std::shared_ptr<QPromise<void>> promise_ = std::make_shared<QPromise<void>>();
    std::shared_ptr<QString> failure_ = std::make_shared<QString>();
};

struct WebViewLedger {
    int created = 0;
    int disposed = 0;
    QStringList posts;          // texts handed to post, in order
    QList<bool> visibilities;   // values handed to setVisible, in order
    QStringList pages;          // HTML handed to loadPage
    // What fails (the text is the error).
    std::optional<QString> initializeThrows;
    std::optional<QString> loadThrows;
    std::optional<QString> postThrows;
    std::optional<QString> setVisibleThrows;
    // When set, initialize waits for it.
    std::shared_ptr<Gate> initializeGate;

    // The "type" of each posted message, in order.
    QStringList postedTypes() const {
        QStringList types;
        for (const QString& text : posts) {
            types << QString::fromStdString(nlohmann::json::parse(text.toStdString()).value("type", ""));
        }
        return types;
    }
};

class ScriptedWebView : public TresselWebView {
public:
    explicit ScriptedWebView(std::shared_ptr<WebViewLedger> ledger) : ledger_(std::move(ledger)) {
        ++ledger_->created;
    }
    ~ScriptedWebView() override { delete widget_.data(); }

    QCoro::Task<void> initialize() override {
        auto ledger = ledger_;
        if (ledger->initializeGate) {
            auto gate = ledger->initializeGate;
            auto waiting = gate->wait();
            co_await std::move(waiting);
        }
        if (ledger->initializeThrows) {
            throw std::runtime_error(ledger->initializeThrows->toStdString());
        }
        widget_ = new QWidget;
        widget_->setObjectName(QStringLiteral("scripted_web_view"));
        widget_->setStyleSheet(QStringLiteral("background: white;"));
    }
    QCoro::Task<void> loadPage(QString html) override {
        ledger_->pages << html;
        if (ledger_->loadThrows) {
            throw std::runtime_error(ledger_->loadThrows->toStdString());
        }
        co_return;
    }
    QCoro::Task<void> post(QString text) override {
        if (ledger_->postThrows) {
            throw std::runtime_error(ledger_->postThrows->toStdString());
        }
        ledger_->posts << text;
        co_return;
    }
    QCoro::Task<void> setVisible(bool visible) override {
        if (ledger_->setVisibleThrows) {
            throw std::runtime_error(ledger_->setVisibleThrows->toStdString());
        }
        ledger_->visibilities << visible;
        co_return;
    }
    QWidget* build() override { return disposing_ ? nullptr : widget_.data(); }
    QCoro::Task<void> dispose() override {
        if (!disposing_) {
            disposing_ = true;
            ++ledger_->disposed;
        }
        co_return;
    }

    // The page says `json`.
    void send(const QString& json) { emit message(json); }

private:
    std::shared_ptr<WebViewLedger> ledger_;
    QPointer<QWidget> widget_;
    bool disposing_ = false;
};

}  // namespace tressel::test
