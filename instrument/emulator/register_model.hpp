#pragma once
// A window of 32-bit device registers as a hardware model sees it, and the
// registry through which models offer their windows to the emulated backend's
// map_registers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace emu {

class Instrument;

// One device's register page. Offsets are byte offsets from the start of the
// model's window, multiples of 4. A model reacts to each access at once, as
// hardware does (reads may have side effects: a FIFO pops).
//
// Contract: read and write may be called from any thread, also concurrently
// with the model's own threads, so a model guards its state itself. An
// offset the model does not know reads 0 and ignores writes, and so does a
// write to a read-only register; each such access counts as unexpected.
class RegisterModel {
public:
    virtual ~RegisterModel() = default;
    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;

    // Accesses the real device would make nothing of (and, for the SSD,
    // invalid doorbell writes). A driver that makes one has a fault that
    // passes by luck here, so test fixtures check this is 0 when they end.
    std::uint64_t unexpected_accesses() const { return unexpected_.load(); }
    // For tests that make them on purpose.
    void clear_unexpected_accesses() { unexpected_ = 0; }

protected:
    // Counts one and reports the first few on stderr (the console of the
    // program whose driver made it): "emulator: unexpected register
    // access: <model> ...".
    void unexpected_read(std::string_view model, std::uint32_t offset);
    void unexpected_write(std::string_view model, std::uint32_t offset, std::uint32_t value);
    // Counts one that the model has reported in its own words.
    void count_unexpected() { ++unexpected_; }

private:
    std::atomic<std::uint64_t> unexpected_{0};
};

// Makes the model behind one window of one instrument. Called at most once per
// instrument, on the first map of the window; the instrument owns the result
// and destroys it before its physical memory and state go away.
using RegisterFactory = std::function<std::unique_ptr<RegisterModel>(Instrument&)>;

// Offers a window of registers behind an instrument node: `node_path` is the
// instrument path that map_registers' descriptor was opened on ("/dev/mem",
// "/sys/bus/pci/devices/0000:01:00.0/resource0"), `offset` the physical
// address or offset in the file, `length` the window's size in bytes. Any map
// wholly inside [offset, offset + length) reaches the model. A later
// registration of the same node and offset replaces the earlier one (for
// instruments created afterwards).
//
// The registry is process-wide and thread-safe. Models of this library
// register in register_standard_models() (models.cpp), which every Instrument
// calls once per process before its first map: add one call there per model,
// because a static registrar object in an unreferenced file of a static
// library is never linked.
void register_window(std::string node_path, std::uint64_t offset, std::uint64_t length, RegisterFactory factory);

// The window of `node_path` that contains [offset, offset + length), if any.
struct WindowEntry {
    std::string node_path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    RegisterFactory factory;
};
bool find_window(std::string_view node_path, std::uint64_t offset, std::uint64_t length, WindowEntry* entry);

// Registers every model window of this library (FPGA block, DevCfg, USB
// controller, SSD, ...). Idempotent and thread-safe.
void register_standard_models();

} // namespace emu
