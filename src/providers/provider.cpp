#include "providers/provider.hpp"

#include <algorithm>

namespace krovel::providers {

std::vector<KeyTransportMode> dedup_adjacent(std::vector<KeyTransportMode> modes) {
    modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
    return modes;
}

}  // namespace krovel::providers
