// The OS layers: one kelto_vfs per platform, and the one the library installs by default.
#ifndef KELTO_OS_VFS_H
#define KELTO_OS_VFS_H

#include "kelto.h"

#ifdef _WIN32
// The Windows layer, named "Windows".
extern kelto_vfs sWinvfs;
#else
// The POSIX port of the same contract, named "Unix".
extern kelto_vfs sUnixvfs;
#endif

// The layer of the platform the library was built for.
kelto_vfs *keltoDefaultVfs();

#endif
