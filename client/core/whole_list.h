// The whole of a list from a call that, like GetConsoleProcessList, answers how many entries
// there are and fills the buffer only when they all fit (a smaller buffer is left as it was).
#pragma once

#include <cstddef>
#include <vector>

namespace kiv {

// Asked again with room for the count it gave, and a few more that may join meanwhile. Empty
// when the call fails (0) or the list keeps outgrowing the room.
template <class Id, class Call>
std::vector<Id> wholeList(Call call, std::size_t room = 64) {
  std::vector<Id> ids(room);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto count = static_cast<std::size_t>(call(ids.data(), ids.size()));
    if (count == 0) return {};
    if (count <= ids.size()) {
      ids.resize(count);
      return ids;
    }
    ids.assign(count + 16, Id{});
  }
  return {};
}

}  // namespace kiv
