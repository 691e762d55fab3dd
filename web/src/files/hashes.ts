// The SHA-256 of an empty file: a note with this hash has nothing to seed or upload.
export const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
