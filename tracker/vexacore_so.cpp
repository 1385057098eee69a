// The shared library is the static archive linked whole; the version script picks the exports.
