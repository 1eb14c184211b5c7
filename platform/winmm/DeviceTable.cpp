/*
 * Maps the system's current device names onto entries kept for the whole run, giving each present
 * device a stable number.
 */
#include "platform/winmm/DeviceTable.h"

namespace velora {

std::vector<std::uint32_t> TDeviceTable::Update(const std::vector<std::string>& names) {
  for (TEntry& entry : FEntries) entry.System = -1;
  std::vector<std::uint32_t> ids;
  ids.reserve(names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    std::uint32_t id = 0;
    while (id < Count() && (FEntries[id].System >= 0 || FEntries[id].Name != names[index])) ++id;
    if (id == Count()) FEntries.push_back({names[index], -1});
    FEntries[id].System = static_cast<std::int64_t>(index);
    ids.push_back(id);
  }
  return ids;
}

const std::string& TDeviceTable::Name(std::uint32_t id) const {
  static const std::string none;
  return id < Count() ? FEntries[id].Name : none;
}

std::int64_t TDeviceTable::SystemIndex(std::uint32_t id) const {
  return id < Count() ? FEntries[id].System : -1;
}

}  // namespace velora
