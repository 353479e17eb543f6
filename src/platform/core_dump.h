#pragma once

// Keeping secrets out of crash dumps: the stand-in for excluding a process from Windows Error
// Reporting's memory dumps.

namespace mirval::platform {

// Marks this process as one whose memory no core dump may hold, for the rest of its life: it
// is called as soon as clear secrets (passwords, the data that protects them, a migration
// bundle) enter the process. The mark is never lifted, since copies of a secret may linger in
// freed memory after the secret itself is gone. Child processes started afterwards run
// another program and are not marked. Cheap when already marked; a refusal of the system is
// ignored, as a crash dump is only a diagnostic.
void keep_secrets_out_of_core_dumps();

}  // namespace mirval::platform
