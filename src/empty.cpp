// Placeholder object for a module library that has no sources yet.
