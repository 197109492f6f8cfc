// Replaced by the platform pairs.
