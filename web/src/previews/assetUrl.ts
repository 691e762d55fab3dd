// URLs of vault files on the shell's asset protocol (the bridge names the
// host's origin; the editor's resolver builds the same URLs).
import { assetUrl as assetUrlOf } from '../editor';

export const absPath = (vaultRoot: string, rel: string) => `${vaultRoot.replace(/\/+$/, '')}/${rel}`;
export async function assetUrl(abs: string): Promise<string> {
  return assetUrlOf(abs);
}
