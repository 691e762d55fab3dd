// Byte limits of what goes over the wire. The file types' limits stay within
// BYTES_MAX, the largest download the client reads.
export const MiB = 1024 * 1024;
export const NOTE_MAX_BYTES = 10 * MiB;
export const ATTACHMENT_MAX_BYTES = 25 * MiB;
export const BYTES_MAX = Math.max(NOTE_MAX_BYTES, ATTACHMENT_MAX_BYTES);
