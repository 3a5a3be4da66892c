// Style sheets the setup views import for the bundler to emit beside their code.
declare module "*.css";
