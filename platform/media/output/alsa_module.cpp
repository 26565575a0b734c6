// The ALSA backend as the roster sees it: a stand-in that loads the ALSA
// module (alsa_module.h) when the backend is first opened and passes every
// call on to the backend the module makes. A run that plays to a sound-server
// sink never opens it, and so never maps alsa-lib.
#include "alsa_module.h"
#include "output_backends.h"

namespace {

class AlsaModuleBackend final : public OutputBackend {
public:
    // Any thread.
    bool Live() const override { return false; }

    // Main thread. Without the module the backend cannot be used, as when
    // ALSA's configuration cannot be read.
    Status Open() override
    {
        if (!m_backend) {
            Status failure = STATUS_NOT_SUPPORTED;
            ModuleHandshake const* module = load_program_module(
                SONVEY_ALSA_MODULE, SONVEY_MODULE_ENTRY_NAME(SONVEY_ALSA_MODULE_ENTRY), ALSA_MODULE_HANDSHAKE,
                &failure);
            if (!module)
                return failure;
            m_backend = reinterpret_cast<AlsaModule const*>(module)->make();
            if (!m_backend)
                return STATUS_NO_MEMORY;
        }
        return m_backend->Open();
    }

    // Main thread.
    Status ListOutputs(std::vector<OutputEntry>& outputs) override
    {
        return m_backend ? m_backend->ListOutputs(outputs) : STATUS_NOT_SUPPORTED;
    }

    // Any thread, loaded or not. A PCM that refuses a format is played
    // through the plug layer, which converts sample formats, rates and
    // channels, so every format within ALSA's ranges can be played without
    // opening the PCM to ask.
    AudioRange Range(OutputEntry const&) const override { return ALSA_RANGE; }

    // Main thread.
    Status OpenDevice(OutputEntry const& output, std::shared_ptr<OutputDevice>& device) override
    {
        return m_backend ? m_backend->OpenDevice(output, device) : STATUS_NOT_SUPPORTED;
    }

private:
    // Made by the module once it is loaded; the module is never unloaded.
    std::unique_ptr<OutputBackend> m_backend;
};

} // namespace

std::unique_ptr<OutputBackend> make_alsa_backend()
{
    return std::make_unique<AlsaModuleBackend>();
}
