import { invoke } from "./bridge";

/** A newer version the service offers, as the shell's self-update facility describes it. */
export interface Update {
  currentVersion: string;
  /** The offered version, in its normal form without a leading "v". */
  version: string;
  date: string | null;
  notes: string | null;
  rawJson: unknown;
  /** Downloads it, checks its signature and puts it in place of the program file. */
  downloadAndInstall(): Promise<void>;
}

interface Offer {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

function isOffer(value: unknown): value is Offer {
  const o = value as Partial<Offer> | null;
  return (
    typeof o === "object" &&
    o !== null &&
    typeof o.rid === "number" &&
    typeof o.version === "string" &&
    typeof o.currentVersion === "string"
  );
}

/** Asks the update endpoint once; resolves with the offer, or null when there is nothing newer. */
export async function check(): Promise<Update | null> {
  const answer = await invoke<unknown>("plugin:updater|check");
  if (answer == null) return null;
  if (!isOffer(answer)) throw "the self-update facility gave an answer that is not an update";
  const { rid } = answer;
  return {
    currentVersion: answer.currentVersion,
    version: answer.version,
    date: answer.date ?? null,
    notes: answer.body ?? null,
    rawJson: answer.rawJson ?? null,
    downloadAndInstall: async () => {
      await invoke("plugin:updater|download_and_install", { rid });
    },
  };
}
