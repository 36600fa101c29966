// The module manager's process-wide state that the kernel's tests reset.
#ifndef NX_NXCORE_KERNEL_DLL_MANAGER_INTERNAL_H_
#define NX_NXCORE_KERNEL_DLL_MANAGER_INTERNAL_H_

// Forgets the computed loader-check flags, so that the next call of
// SuppressedLoaderChecks reads the configuration again.
void NxForgetLoaderChecks();

#endif  // NX_NXCORE_KERNEL_DLL_MANAGER_INTERNAL_H_
