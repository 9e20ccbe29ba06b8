#pragma once
// What the loader's tests share: a test clock, a device that the test
// controls, an instrument that answers like a launcher (the fake of the
// transport library's tests, on a loopback address of its own) and a record
// of what the application object showed the user.
#include <QCoreApplication>
#include <QDir>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "host/testkit/fake_instrument.hpp"
#include "linklib/linklib.hpp"
#include "loader/monotonic_clock.hpp"
#include "zellib/tessiv_interface.hpp"
#include "zelqml/handler_application.hpp"

namespace loadertest {

using Bytes = std::vector<std::uint8_t>;

// A clock the test sets.
class ManualClock {
public:
    loader::Clock clock() const
    {
        return [now = now_] { return now->load(); };
    }
    void set(std::int64_t ns) { *now_ = ns; }
    void advance(std::int64_t ns) { *now_ += ns; }
    std::int64_t now() const { return *now_; }

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
};

inline Bytes u32s(std::initializer_list<std::uint32_t> words)
{
    Bytes out;
    for (auto w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

inline Bytes text0(const std::string& s)
{
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

inline Bytes features(std::uint32_t version, std::uint32_t date, std::uint32_t time, const std::string& text)
{
    Bytes out = u32s({0, version, date, time, 0});
    const auto t = text0(text);
    out.insert(out.end(), t.begin(), t.end());
    return out;
}

// A launcher as far as the loader cares: identity, settings and image
// transfers, answered from a table the test can change; codes in `refused`
// get the failure reply 0x7F, codes in `held` get no answer until
// release(). Every request is recorded (fake::Instrument::requests()).
class FakeLauncher {
public:
    FakeLauncher()
    {
        instrument_.set_handler([this](const fake::Request& r) { return answer(r); });
    }
    ~FakeLauncher() { release(); }

    std::string address() const { return instrument_.address_text(); }
    fake::Instrument& instrument() { return instrument_; }
    std::vector<fake::Request> requests() { return instrument_.requests(); }
    std::vector<std::uint8_t> codes()
    {
        std::vector<std::uint8_t> out;
        for (const auto& r : requests()) out.push_back(r.code);
        return out;
    }

    void set(std::uint8_t code, Bytes payload)
    {
        std::lock_guard lock(mutex_);
        replies_[code] = std::move(payload);
    }
    void refuse(std::uint8_t code)
    {
        std::lock_guard lock(mutex_);
        refused_.insert(code);
    }
    void accept(std::uint8_t code)
    {
        std::lock_guard lock(mutex_);
        refused_.erase(code);
    }
    // Requests of `code` block the fake until release().
    void hold(std::uint8_t code)
    {
        std::lock_guard lock(mutex_);
        held_.insert(code);
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            held_.clear();
        }
        cv_.notify_all();
    }
    int heldCount()
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    std::optional<fake::Answer> answer(const fake::Request& r)
    {
        std::unique_lock lock(mutex_);
        if (held_.count(r.code)) {
            ++waiting_;
            cv_.wait(lock, [&] { return !held_.count(r.code); });
            --waiting_;
        }
        if (refused_.count(r.code)) return fake::Answer{0x7F, {}};
        auto it = replies_.find(r.code);
        return fake::Answer{r.code, it == replies_.end() ? Bytes{} : it->second};
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint8_t, Bytes> replies_{
        {0xE8, u32s({0x1A2B})},
        {0xE7, text0("bench one")},
        {0xEE, text0("made in test")},
        {0xFB, {'0', '2', ':', '5', '4'}},
        {0xC0, features(0x01020362, 0x0C071234, 0x00173B05, "Linux test : Tessiv30 Launcher V1.0")},
        {0xFC, u32s({1, 0xC0A80A05, 0xFFFFFF00, 0xC0A80A01, 0x7F000009, 0xFF000000, 0x7FFFFFFF})},
        {0xFA, text0("tessiv-001a2b")},
        {0x7A, text0("host-set")},
        {0x7C, u32s({0, 0x0A000001, 0xFF000000, 0x0A0000FE, 0x7F000009, 0xFF000000, 0x7FFFFFFF})},
    };
    std::set<std::uint8_t> refused_{0xFE};
    std::set<std::uint8_t> held_;
    int waiting_ = 0;
    fake::Instrument instrument_; // last: its thread calls answer()
};

// A device the test controls. Copies share the counters; `id` decides
// sameDevice. It opens the instrument at `address`, or throws `openError`
// when that is set.
class FakeDevice : public TessivDevice {
public:
    struct Shared {
        std::atomic<int> opens{0};
    };

    FakeDevice(int id, std::string address, int transportType = 1)
        : id_(id), address_(std::move(address)), type_(transportType), shared_(std::make_shared<Shared>())
    {}
    FakeDevice& failingWith(std::string error)
    {
        openError_ = std::move(error);
        return *this;
    }

    int transportType() const override { return type_; }
    std::unique_ptr<TessivDevice> clone() const override { return std::make_unique<FakeDevice>(*this); }
    bool sameDevice(const TessivDevice& other) const override
    {
        auto* o = dynamic_cast<const FakeDevice*>(&other);
        return o && o->id_ == id_;
    }
    TessivTransport getTransport() const override
    {
        ++shared_->opens;
        if (!openError_.empty()) throw std::runtime_error(openError_);
        return linklib::connect(address_);
    }
    std::uint32_t serial() const override { return static_cast<std::uint32_t>(id_); }
    std::string model() const override { return "Tessiv30"; }
    std::string friendlyName() const override { return {}; }
    bool applicationRunning() const override { return false; }
    std::string address() const override { return address_; }

    int opens() const { return shared_->opens; }

private:
    int id_;
    std::string address_;
    int type_;
    std::string openError_;
    std::shared_ptr<Shared> shared_;
};

// What the application object showed the user (errorMsg), in order.
class Shown {
public:
    Shown()
    {
        auto* app = qobject_cast<HandlerApplication*>(QCoreApplication::instance());
        if (!app) throw std::logic_error("the tests need a HandlerApplication");
        QObject::connect(app, &HandlerApplication::errorMsg, &context_,
                         [this](const QVariant& v) { messages_ << v.toString(); });
    }
    const QStringList& messages() const { return messages_; }
    QString last() const { return messages_.isEmpty() ? QString() : messages_.last(); }
    int count() const { return messages_.size(); }

private:
    QObject context_;
    QStringList messages_;
};

} // namespace loadertest

// A QtTest main whose application object is the loader's. The process has a
// run-time directory of its own, so the USB ports of instruments that others
// run on this PC are never listed.
#define LOADER_TEST_MAIN(TestClass)                                                                                    \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));   \
        qputenv("QT_QUICK_BACKEND", "software");                                                                       \
        QTemporaryDir runtime(QDir::tempPath() + "/tessiv-runtime-XXXXXX");                                            \
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());                                                      \
        HandlerApplication app(argc, argv);                                                                            \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
