// What a Sparkplug B host application does with bytes from the network: the
// input is a run of messages, each a topic picked by one byte, a 16-bit
// length and that many payload bytes, fed in order to one Host so that the
// births, aliases and sequence numbers it remembers are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sparkplug.hpp"

namespace sp = norvane::mqtt::sparkplug;

namespace {

const char* const kTopics[] = {"spBv1.0/g/NBIRTH/e",    "spBv1.0/g/DBIRTH/e/d",
                               "spBv1.0/g/DDATA/e/d",   "spBv1.0/g/NDATA/e",
                               "spBv1.0/g/NDEATH/e",    "spBv1.0/g/DDEATH/e/d",
                               "spBv1.0/STATE/host",    "spBv1.0/g/DDATA/e2/d",
                               "spBv1.0/g/NCMD/e",      "spBv1.0/g/DBIRTH/e/x",
                               "spBv1.0//DDATA//",      "not/sparkplug",
                               "spBv1.0/g/DDATA/e/d/x", "spBv1.0",
                               "spBv1.0/STATE/a/b",     "spBv1.0/g/DDATA/e/"};
constexpr std::size_t kTopicCount = sizeof kTopics / sizeof kTopics[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sp::Host host;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::string topic = kTopics[data[at] % kTopicCount];
        const std::size_t len = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        const std::string payload(reinterpret_cast<const char*>(data + at + 3), len);
        at += 3 + len;
        sp::HostReport report;
        const sp::Decoded d = host.decode(topic, payload, true, report);
        if (d.payload) {
            // What decodes encodes again to the same metrics.
            const auto again = sp::decode(sp::encode(*d.payload));
            if (!again || again->metrics.size() != d.payload->metrics.size() || again->seq != d.payload->seq) {
                std::abort();
            }
        }
        sp::valid_id(payload);
        sp::parse_topic(payload);
    }
    return 0;
}
