/*
 * Holds one open instrument for the loader's list: construction identifies it synchronously, and
 * later queries fill in the rest asynchronously. Each query goes through identityQuery(), which
 * starts it on a fresh interface; the answer passes through deliver() to the element's own thread,
 * where the field is stored and its notify signal emitted. The guard shared with pending answers,
 * not a bare pointer, is what lets them outlive the element. The remaining functions turn packed
 * 32-bit words into display text and address lists, and back.
 */
#include "tessiv_list_element.hpp"

#include <QMetaObject>

#include "device_busy_exception.hpp"
#include "report.hpp"

// The initialisers depend on the order in which the members are declared: the clock is read once
// for both lastSeen_ and created_, and device_ must be in place before connection_ asks it for its
// transport.
TessivListElement::TessivListElement(std::unique_ptr<TessivDevice> device, loader::Clock clock)
    : clock_(std::move(clock)), lastSeen_(clock_()), created_(lastSeen_), device_(std::move(device)),
      connection_(static_cast<ZelEnums::TransportType>(device_->transportType())),
      guard_(std::make_shared<loader::ElementGuard>(this))
{
    try {
        TessivInterface iface(device_->getTransport());
        serial_ = iface.serialNumber();
        // The inner try keeps a refused name from failing the whole construction; the serial
        // number has no such fallback.
        try {
            friendlyName_ = QString::fromStdString(iface.friendlyName());
        } catch (const CmdInvalidResponse&) {
            friendlyName_ = QStringLiteral("UNKNOWN");
        }
    } catch (const std::runtime_error& e) {
        throw DeviceBusyException(e.what());
    }
}

// Clearing takes the guard's lock, so it waits for a thread that is just posting to this element.
// Calls already queued are then dropped by the QObject destructor.
TessivListElement::~TessivListElement() { guard_->clear(); }

// Eight hexadecimal digits, padded with zeros: 0x30ab12 gives "0030ab12".
QString TessivListElement::serial() const { return QStringLiteral("%1").arg(serial_, 8, 16, QLatin1Char('0')); }

// Counts from the low end: byte 0 is the lowest, byte 3 the highest.
static unsigned byteOf(std::uint32_t word, int n) { return (word >> (8 * n)) & 0xFF; }

QString TessivListElement::fpgaVersion() const
{
    const std::uint32_t w = features_.fpgaVersion;
    // Uses the upper three bytes: 0x01020300 gives "1.2.3". The lowest byte is not shown.
    return QStringLiteral("%1.%2.%3").arg(byteOf(w, 3)).arg(byteOf(w, 2)).arg(byteOf(w, 1));
}

QString TessivListElement::fpgaDate() const
{
    const std::uint32_t w = features_.fpgaDate;
    // One byte each for the first two numbers and the lower 16 bits for the third: 0x0C1F07E8
    // gives "12/31/2024".
    return QStringLiteral("%1/%2/%3").arg(byteOf(w, 3)).arg(byteOf(w, 2)).arg(w & 0xFFFF);
}

QString TessivListElement::fpgaTime() const
{
    const std::uint32_t w = features_.fpgaTime;
    // The highest byte is not used: 0x00091E2D gives "9:30:45".
    return QStringLiteral("%1:%2:%3").arg(byteOf(w, 2)).arg(byteOf(w, 1)).arg(byteOf(w, 0));
}

QVariantList TessivListElement::octets(std::uint32_t address)
{
    // The highest byte comes first: 0xC0A80105 gives 192, 168, 1, 5.
    return {int(byteOf(address, 3)), int(byteOf(address, 2)), int(byteOf(address, 1)), int(byteOf(address, 0))};
}

std::optional<std::uint32_t> TessivListElement::addressFromOctets(const QVariantList& octets)
{
    if (octets.size() != 4) return std::nullopt;
    std::uint32_t address = 0;
    for (const QVariant& v : octets) {
        bool ok = false;
        const uint octet = v.toUInt(&ok);
        // Rejects the whole list for one bad entry, be it text that is no number or a value such
        // as 256, which would spill into the neighbouring octet.
        if (!ok || octet > 255) return std::nullopt;
        // Each step moves the earlier octets up by one byte: 10, 0, 0, 1 grows from 0x0A through
        // 0x0A00 and 0x0A0000 to 0x0A000001.
        address = address << 8 | octet;
    }
    return address;
}

QByteArray TessivListElement::utf8Prefix(const QString& text, std::size_t limit)
{
    QByteArray bytes = text.toUtf8();
    if (static_cast<std::size_t>(bytes.size()) <= limit) return bytes;
    // bytes[cut] is the first byte to be dropped, and it exists because the text is longer than
    // the limit. With "aé" (61 C3 A9) and a limit of 2, cut starts on A9, backs off to C3 and
    // leaves "a".
    int cut = static_cast<int>(limit);
    // Back off continuation bytes (10xxxxxx) to the start of the character
    // that would be split.
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    bytes.truncate(cut);
    return bytes;
}

void TessivListElement::fail(const std::string& text)
{
    failed_ = true;
    loader::reportError(text);
}

void TessivListElement::deliver(loader::ElementGuard& guard, Apply apply)
{
    // The lock is held only while posting; apply itself runs later from the event loop of the
    // element's thread. With the guard already cleared, nothing is posted.
    guard.with([&](TessivListElement& element) {
        // Posted while the element surely exists; if it is deleted before
        // the GUI thread gets to it, Qt drops the call with the element.
        QMetaObject::invokeMethod(
            &element, [e = &element, apply = std::move(apply)] { apply(*e); }, Qt::QueuedConnection);
    });
}

void TessivListElement::identityQuery(
    const std::function<void(std::shared_ptr<TessivInterface>, std::shared_ptr<loader::ElementGuard>)>& start,
    std::string (*failure)(const std::string&))
{
    try {
        // Opening the transport can throw as well as sending, so both sit inside the try. The
        // query gets the guard rather than this, since its answer may come after the element is
        // deleted.
        start(std::make_shared<TessivInterface>(device_->getTransport()), guard_);
    } catch (const std::exception& e) {
        fail(failure(e.what()));
    }
}

// Each reply function keeps the interface (and so the connection) until the
// answer; an error answer is dropped.
void TessivListElement::getFeatures()
{
    identityQuery(
        [](std::shared_ptr<TessivInterface> iface, std::shared_ptr<loader::ElementGuard> guard) {
            iface->features(
                [iface, guard](TessivInterface::Features f) {
                    deliver(*guard, [f = std::move(f)](TessivListElement& e) {
                        // Stored before the signal, because bindings read the properties again as
                        // soon as it is emitted. One answer refreshes the firmware, model and FPGA
                        // properties together.
                        e.features_ = f;
                        emit e.featuresChanged();
                    });
                },
                [](std::exception_ptr) {});
        },
        [](const std::string& t) { return fmt::format("Failed to get features ({})", t); });
}

void TessivListElement::getFriendlyName()
{
    identityQuery(
        [](std::shared_ptr<TessivInterface> iface, std::shared_ptr<loader::ElementGuard> guard) {
            // The overload with callbacks, unlike the blocking call in the constructor. After an
            // error answer the name read earlier stays.
            iface->friendlyName(
                [iface, guard](std::string name) {
                    deliver(*guard, [name = QString::fromStdString(name)](TessivListElement& e) {
                        e.friendlyName_ = name;
                        emit e.friendlyNameChanged();
                    });
                },
                [](std::exception_ptr) {});
        },
        [](const std::string& t) { return fmt::format("Failed to get friendly name ({})", t); });
}

void TessivListElement::getManufacturingString()
{
    identityQuery(
        [](std::shared_ptr<TessivInterface> iface, std::shared_ptr<loader::ElementGuard> guard) {
            iface->manufacturingString(
                [iface, guard](std::string text) {
                    deliver(*guard, [text = QString::fromStdString(text)](TessivListElement& e) {
                        e.manufacturingString_ = text;
                        emit e.manufacturingStringChanged();
                    });
                },
                [](std::exception_ptr) {});
        },
        [](const std::string& t) { return fmt::format("Failed to get manufacturing string ({})", t); });
}

void TessivListElement::getMacAddress()
{
    identityQuery(
        [](std::shared_ptr<TessivInterface> iface, std::shared_ptr<loader::ElementGuard> guard) {
            iface->macAddress(
                [iface, guard](std::vector<std::uint8_t> bytes) {
                    // The bytes are already text and are decoded as UTF-8, not formatted as
                    // numbers. The explicit size means that no terminating zero is needed.
                    QString text =
                        QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
                    deliver(*guard, [text = std::move(text)](TessivListElement& e) {
                        e.macAddress_ = text;
                        emit e.macAddressChanged();
                    });
                },
                [](std::exception_ptr) {});
        },
        [](const std::string& t) { return fmt::format("Failed to get MAC address ({})", t); });
}
