/*
 * Finds a bundle's top-level item as the last entry of the list for its type; a project or an
 * empty list gives null.
 */
#include "sim/content/content.h"

namespace sim::content {

const ItemPiece* Bundle::topItem() const {
  const std::vector<ItemPiece>* items = type == FileType::Sound     ? &sounds
                                        : type == FileType::Element ? &elements
                                        : type == FileType::Waveform ? &waveforms
                                                                     : nullptr;
  return items && !items->empty() ? &items->back() : nullptr;
}

}  // namespace sim::content
