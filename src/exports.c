/* SPDX-License-Identifier: Apache-2.0 */
/* The shared library's own object: everything comes from the core archive. */
typedef int lumivane_shared_unit;
