/*
 * Describes a volume's features as plain flags plus its way of treating case in names. A volume
 * returns it by value from supportedVolumeCapabilities, so changing a returned copy does not
 * affect the volume.
 */
#pragma once

#include <cstdint>

namespace fskit {

enum class FSVolumeCaseFormat : std::int64_t {
  sensitive = 0,
  insensitive = 1,
  insensitiveCasePreserving = 2,
};

// What a volume supports, as FSKit asks it.
struct FSVolumeSupportedCapabilities {
  bool supportsPersistentObjectIDs = false;
  bool supportsSymbolicLinks = false;
  bool supportsHardLinks = false;
  bool supportsJournal = false;
  bool supportsActiveJournal = false;
  // The doesNotSupport flags are inverted: left false, they claim the feature. A
  // default-constructed value therefore claims root times but not hard links.
  bool doesNotSupportRootTimes = false;
  bool supportsSparseFiles = false;
  bool supportsZeroRuns = false;
  bool supportsFastStatFS = false;
  bool supports2TBFiles = false;
  bool supportsOpenDenyModes = false;
  bool supportsHiddenFiles = false;
  bool doesNotSupportVolumeSizes = false;
  bool supports64BitObjectIDs = false;
  bool supportsDocumentID = false;
  bool doesNotSupportImmutableFiles = false;
  bool doesNotSupportSettingFilePermissions = false;
  bool supportsSharedSpace = false;
  bool supportsVolumeGroups = false;
  FSVolumeCaseFormat caseFormat = FSVolumeCaseFormat::sensitive;
};

} // namespace fskit
