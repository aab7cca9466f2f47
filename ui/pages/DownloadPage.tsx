import { openUrl } from "../../core/host";
import { apiBaseUrl } from "../../core/store";
import "./DownloadPage.css";

export type InstallerLink = { os: string; file: string; path: string };

export const installerLinks: readonly InstallerLink[] = [
  { os: "Windows", file: ".exe installer", path: "/downloads/Tarnvale_latest_x64-setup.exe" },
  { os: "macOS", file: ".dmg disk image", path: "/downloads/Tarnvale_latest_x64.dmg" },
  { os: "Linux", file: ".AppImage", path: "/downloads/Tarnvale_latest_amd64.AppImage" },
];

export function DownloadPage() {
  // Read on every drawing: the links follow the stored origin, less one trailing "/".
  const origin = apiBaseUrl();
  return (
    <div class="page-box download-box">
      <h1 class="page-box-title download-title">Share the app</h1>
      <p class="download-intro">
        Direct download links for each platform. These are the same files served from the website's{" "}
        <code class="download-path">/download</code> page.
      </p>
      <ul class="download-rows">
        {installerLinks.map((link) => (
          <li key={link.os} class="download-row">
            <div>
              <div class="download-os">{link.os}</div>
              <div class="download-file">{link.file}</div>
            </div>
            <button
              type="button"
              class="download-open"
              // The opener refuses what is not http or https; the page shows nothing either way.
              onClick={() => openUrl(origin + link.path).catch(() => undefined)}
            >
              Open download
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
