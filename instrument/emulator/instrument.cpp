#include "emulator/instrument.hpp"

#include <atomic>
#include <cerrno>

#include "emulator/fpga_config.hpp"

namespace emu {
namespace {

std::atomic<Instrument*> g_active{nullptr};

Config load_config(const StateDir& state, const InstrumentOptions& options)
{
    Config config = Config::load(state.conf_file());
    for (const auto& [key, value] : options.overrides)
        config.set(key, value);
    return config;
}

} // namespace

Instrument::Instrument(std::filesystem::path root, InstrumentOptions options)
    : state_(std::move(root)), options_(std::move(options)), config_(load_config(state_, options_))
{
    register_standard_models();
    StateDefaults defaults;
    defaults.serial = static_cast<std::uint32_t>(config_.hex("serial"));
    defaults.address = options_.address;
    defaults.calibration = calibration_kind(config_.text("calibration"));
    defaults.adc_full_scale_dbm = config_.real("adc_full_scale_dbm");
    create_state_defaults(state_, defaults);
    reset_volatile_state(state_);
    config_port_ = std::make_unique<FpgaConfigPort>(*this);
}

Instrument::~Instrument()
{
    Instrument* self = this;
    g_active.compare_exchange_strong(self, nullptr);
    config_port_.reset();
    std::lock_guard lock(models_mutex_);
    models_.clear();
}

std::optional<BitstreamInfo> Instrument::design() const
{
    std::lock_guard lock(design_mutex_);
    return design_;
}

void Instrument::set_design(std::optional<BitstreamInfo> design)
{
    std::lock_guard lock(design_mutex_);
    design_ = std::move(design);
}

int Instrument::open_config_port(int flags) { return config_port_->open(flags); }

unsigned Instrument::fpga_loads_finished() const { return config_port_->loads_finished(); }
std::size_t Instrument::fpga_load_threads() const { return config_port_->load_threads(); }

RegisterModel* Instrument::map_window(std::string_view node_path, std::uint64_t offset, std::uint64_t length,
                                      std::uint32_t* window_offset)
{
    WindowEntry entry;
    if (!find_window(node_path, offset, length, &entry)) {
        errno = ENXIO;
        return nullptr;
    }
    std::lock_guard lock(models_mutex_);
    Key key{entry.node_path, entry.offset};
    auto it = models_.find(key);
    if (it == models_.end()) {
        auto model = entry.factory(*this);
        if (!model) {
            errno = ENXIO;
            return nullptr;
        }
        it = models_.emplace(std::move(key), Window{entry.length, std::move(model)}).first;
    }
    *window_offset = static_cast<std::uint32_t>(offset - entry.offset);
    return it->second.model.get();
}

std::uint64_t Instrument::unexpected_register_accesses()
{
    std::lock_guard lock(models_mutex_);
    std::uint64_t total = 0;
    for (const auto& [key, window] : models_)
        total += window.model->unexpected_accesses();
    return total;
}

void Instrument::clear_unexpected_register_accesses()
{
    std::lock_guard lock(models_mutex_);
    for (auto& [key, window] : models_)
        window.model->clear_unexpected_accesses();
}

void Instrument::activate() { g_active.store(this); }

Instrument* Instrument::active() { return g_active.load(); }

} // namespace emu
