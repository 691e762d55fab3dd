// A server's "version-available" frame makes the updater check sooner; a
// handler that throws never breaks the channel that passed the frame on.
export const guardedUpdateHint =
  (handler: (version: string) => void) =>
  (version: string): void => {
    try {
      handler(version);
    } catch (err) {
      console.warn('[updater] update hint handler failed', err);
    }
  };
