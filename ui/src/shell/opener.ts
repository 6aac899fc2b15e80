import { invoke } from "./bridge";

/** Opens the URL in the desktop's default browser. */
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
