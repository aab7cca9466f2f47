// Types of fake_upstream.mjs for the client's contract tests.
export interface FakeUpstream {
  origin: string;
  publisher: string;
  close(): Promise<void>;
}
export function startFakeUpstream(): Promise<FakeUpstream>;
