// The agent's documents as the interface reads them; every part may be
// absent.
export type ProductStatus =
  | "up_to_date"
  | "installing_dependencies"
  | "updating"
  | "paused"
  | "canceling"
  | "out_of_date"
  | "not_installed"
  | "repairing"
  | "checking_for_update";

export interface ProductSummary {
  id: string;
  slug?: string;
  name?: string;
  description?: string;
  icon_url?: string | null;
  status?: ProductStatus;
  locked?: boolean;
  install_complete?: boolean;
  product_profile?: "Live" | "Test" | "Development" | "Editor";
}

export interface ProductModule {
  module_id: string;
  module_slug?: string;
  name?: string;
  description?: string;
  required?: boolean;
  background?: boolean;
  group_id?: string | null;
  sort_order?: number;
  access_mode?: string;
  module_type?: "Official" | "ThirdParty";
  image_url?: string | null;
  build_info?: string | null;
  platforms?: { os: string }[];
  relations?: { relation_type: "requires" | "conflicts"; target_module_id: string }[];
  download_size_compressed?: number;
  download_size_uncompressed?: number;
}

export interface ProductDetail {
  product: {
    id: string;
    slug?: string;
    name?: string;
    description?: string;
    working_directory?: string;
    entry_point?: string;
    product_profile?: string;
  };
  status?: ProductStatus;
  install_root?: string;
  selected_module_ids?: string[];
  config_defaults?: { key: string; value: string }[];
  module_groups?: { id: string; name: string; linked_group_id?: string | null }[];
  modules?: ProductModule[];
}

export interface TransferProgress {
  overall_progress?: number;
  total_bytes_to_download?: number;
  total_bytes_downloaded?: number;
  current_speed_mbps?: number;
  total_time_remaining_ms?: number;
  repair_progress?: number;
}

export type BackgroundState = "downloading" | "waiting" | "waiting_for_exit" | "paused" | "complete" | "failed";

export interface ProductState {
  state?: ProductStatus;
  error?: { code?: string; message?: string; context?: { kind: string } & Record<string, unknown> } | null;
  progress?: TransferProgress;
  download?: TransferProgress;
  download_estimate?: { compressed_bytes?: number; uncompressed_bytes?: number };
  game_ready?: boolean;
  game_running?: boolean;
  background?: { state?: BackgroundState; progress?: TransferProgress };
}

export interface LaunchAnswer {
  action: "launched" | "patch_started";
  patch_state?: ProductState;
}
