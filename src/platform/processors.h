#pragma once

// How many processors this process may run its threads on.

namespace mirval::platform {

// The processors the process's affinity allows, at least 1: a container or a launch pinned
// to a few processors gets fewer than the machine has, and threads beyond those only take
// turns with one another.
unsigned usable_processors();

}  // namespace mirval::platform
