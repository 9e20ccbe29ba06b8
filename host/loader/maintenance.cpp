// Maintenance of a listed instrument: firmware and boot application,
// network settings and host name, friendly name, restart. Each operation
// takes a fresh transport from the element's device for its duration.
#include <QFile>
#include <QThreadPool>

#include <limits>

#include "report.hpp"
#include "tessiv_list_element.hpp"
#include "zellib/exception_format.hpp"
#include "zelqml/handler_application.hpp"

namespace {

// The worker of updateFirmware: all file and instrument I/O, off the GUI
// thread. `model` is the classification when the update was asked for.
void programFirmware(const std::shared_ptr<loader::ElementGuard>& guard, const QString& path, ZelEnums::Model model)
{
    std::unique_ptr<TessivDevice> device;
    if (!guard->with([&](TessivListElement& e) { device = e.device().clone(); })) return;
    try {
        std::uint8_t target = 0;
        if (path.endsWith(QLatin1String(".zelapp"))) {
            if (model != ZelEnums::TessivLP) throw ExceptionFormat("Boot application programming only on TessivLP");
            target = 1;
        } else if (path.endsWith(QLatin1String(".zelfw"))) {
            target = 0;
        } else {
            throw ExceptionFormat("Invalid firmware file {}", path.toStdString());
        }
        TessivInterface iface(device->getTransport());
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) throw ExceptionFormat("Cannot open firmware file");
        // The transfer declares the size in 32 bits.
        if (file.size() > std::numeric_limits<std::uint32_t>::max())
            throw ExceptionFormat("Firmware file {} is too large", path.toStdString());
        std::vector<std::uint8_t> image(static_cast<std::size_t>(file.size()));
        qint64 at = 0;
        while (at < file.size()) {
            const qint64 n = file.read(reinterpret_cast<char*>(image.data()) + at, file.size() - at);
            if (n <= 0) throw ExceptionFormat("Cannot open firmware file");
            at += n;
        }
        iface.programImage(image, target);
        // A TessivLP restarts by itself.
        if (model != ZelEnums::TessivLP) iface.finishFirmwareUpdate();
    } catch (const std::exception&) {
        HandlerApplication::reportException();
    }
    // From this thread; the pages on the GUI thread get it queued.
    guard->with([](TessivListElement& e) { emit e.flashDone(); });
}

} // namespace

void TessivListElement::updateFirmware(const QUrl& fw)
{
    const QString path = fw.toLocalFile();
    const ZelEnums::Model model = modelType();
    QThreadPool::globalInstance()->start([guard = guard_, path, model] { programFirmware(guard, path, model); });
}

void TessivListElement::getNetwork()
{
    try {
        TessivInterface iface(device_->getTransport());
        network_ = iface.network();
        try {
            hostname_ = QString::fromStdString(iface.hostName());
        } catch (const CmdInvalidResponse&) {
            hostname_.clear();
        }
        emit networkChanged();
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void TessivListElement::setNetwork(bool dhcp, const QVariantList& ip, const QVariantList& subnet,
                                   const QVariantList& gateway, const QString& hostname)
{
    const auto address = addressFromOctets(ip);
    const auto mask = addressFromOctets(subnet);
    const auto router = addressFromOctets(gateway);
    if (!address || !mask || !router) return fail("Internal error, Invalid network settings");
    try {
        TessivInterface iface(device_->getTransport());
        network_ = iface.writeNetwork(dhcp, *address, *mask, *router);
        hostname_ = QString::fromStdString(
            iface.writeHostName(utf8Prefix(hostname, TessivInterface::kHostNameLimit).toStdString()));
        emit networkChanged();
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void TessivListElement::setFriendlyName(const QString& name)
{
    try {
        TessivInterface iface(device_->getTransport());
        iface.writeFriendlyName(utf8Prefix(name, TessivInterface::kFriendlyNameLimit).toStdString());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    getFriendlyName();
}

void TessivListElement::hardwareReset()
{
    try {
        TessivInterface iface(device_->getTransport());
        iface.resetInstrument();
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to perform hardware reset ({})", e.what()));
    }
}
