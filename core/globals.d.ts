// Build-time constants injected by vite.config.ts.
declare const __TARNVALE_DEFAULT_ORIGIN__: string;
declare const __TARNVALE_VERSION__: string;
